// The point cloud drawn by the page itself, on a 2D canvas. A browser without a
// GPU runs WebGL in a CPU emulation of one (SwiftShader, llvmpipe), whose
// pipeline took about 100 ms for each picture of 80,000 points and held every
// view of the page to a few frames a second; projecting the points here takes
// a few milliseconds. The scene's data, the three.js camera and its controls
// are the same as with WebGL: only the drawing differs (points as 2x2 squares
// with a depth test, bones as lines over them, joints as squares).

// True when this browser has no WebGL, or a CPU emulation of a GPU behind it.
export function webGLInSoftware() {
  let gl = null;
  try {
    const probe = document.createElement('canvas');
    gl = probe.getContext('webgl2') || probe.getContext('webgl');
  } catch {
    gl = null;
  }
  if (!gl) return true;
  const info = gl.getExtension('WEBGL_debug_renderer_info');
  const name = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  gl.getExtension('WEBGL_lose_context')?.loseContext();
  return /swiftshader|llvmpipe|softpipe|software|basic render/i.test(name);
}

const rgb = (c, o) => `rgb(${c[o]},${c[o + 1]},${c[o + 2]})`;

export class CanvasCloud {
  constructor() {
    this.domElement = document.createElement('canvas');
    this.context = this.domElement.getContext('2d');
    this.setSize(1, 1);
  }

  setSize(width, height) {
    this.domElement.width = width;
    this.domElement.height = height;
    this.image = this.context.createImageData(width, height);
    this.pixels = new Uint32Array(this.image.data.buffer);
    this.depth = new Float32Array(width * height);
  }

  // m: the camera's projection times its view matrix (three.js's column-major
  // elements); near: the camera's near plane. points, lines (pairs of ends)
  // and markers: {positions (x, y, z triples), colours (RGB bytes), n}.
  draw(m, near, points, lines, markers) {
    const { width: w, height: h } = this.domElement;
    const { pixels, depth } = this;
    pixels.fill(0xff000000);
    depth.fill(Infinity);
    const halfW = w / 2;
    const halfH = h / 2;
    const { positions: p, colours: c, n } = points;
    for (let i = 0, o = 0; i < n; i += 1, o += 3) {
      const x = p[o];
      const y = p[o + 1];
      const z = p[o + 2];
      const d = m[3] * x + m[7] * y + m[11] * z + m[15];
      if (d < near) continue;
      const sx = ((m[0] * x + m[4] * y + m[8] * z + m[12]) / d + 1) * halfW;
      const sy = (1 - (m[1] * x + m[5] * y + m[9] * z + m[13]) / d) * halfH;
      if (!(sx >= 0 && sx < w - 1 && sy >= 0 && sy < h - 1)) continue;
      const at = (sy | 0) * w + (sx | 0);
      // ABGR in memory order on every little-endian machine a browser runs on
      const colour = 0xff000000 | (c[o + 2] << 16) | (c[o + 1] << 8) | c[o];
      if (d < depth[at]) { depth[at] = d; pixels[at] = colour; }
      if (d < depth[at + 1]) { depth[at + 1] = d; pixels[at + 1] = colour; }
      if (d < depth[at + w]) { depth[at + w] = d; pixels[at + w] = colour; }
      if (d < depth[at + w + 1]) { depth[at + w + 1] = d; pixels[at + w + 1] = colour; }
    }
    const g = this.context;
    g.putImageData(this.image, 0, 0);
    // Where a point lands, or null behind the camera.
    const place = (q, o) => {
      const d = m[3] * q[o] + m[7] * q[o + 1] + m[11] * q[o + 2] + m[15];
      if (d < near) return null;
      return [((m[0] * q[o] + m[4] * q[o + 1] + m[8] * q[o + 2] + m[12]) / d + 1) * halfW,
        (1 - (m[1] * q[o] + m[5] * q[o + 1] + m[9] * q[o + 2] + m[13]) / d) * halfH];
    };
    g.lineWidth = 2;
    for (let i = 0; i + 1 < lines.n; i += 2) {
      const a = place(lines.positions, i * 3);
      const b = place(lines.positions, i * 3 + 3);
      if (!a || !b) continue;
      g.strokeStyle = rgb(lines.colours, i * 3);
      g.beginPath();
      g.moveTo(a[0], a[1]);
      g.lineTo(b[0], b[1]);
      g.stroke();
    }
    for (let i = 0; i < markers.n; i += 1) {
      const a = place(markers.positions, i * 3);
      if (!a) continue;
      g.fillStyle = rgb(markers.colours, i * 3);
      g.fillRect(a[0] - 3.5, a[1] - 3.5, 7, 7);
    }
  }
}
