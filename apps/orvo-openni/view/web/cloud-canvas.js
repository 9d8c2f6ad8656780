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
    this.at = new Float64Array(3);   // where the last point placed lands
    this.setSize(1, 1);
  }

  // As three.js's renderer's setSize, whose third argument (whether to size
  // the canvas's style too) the page always gives as false.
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
    // Where the point at q[o..o+2] lands: false behind the camera, else true
    // with screen x, screen y and depth in `at`.
    const at = this.at;
    const place = (q, o) => {
      const x = q[o];
      const y = q[o + 1];
      const z = q[o + 2];
      const d = m[3] * x + m[7] * y + m[11] * z + m[15];
      if (d < near) return false;
      at[0] = ((m[0] * x + m[4] * y + m[8] * z + m[12]) / d + 1) * halfW;
      at[1] = (1 - (m[1] * x + m[5] * y + m[9] * z + m[13]) / d) * halfH;
      at[2] = d;
      return true;
    };
    const { positions: p, colours: c, n } = points;
    for (let o = 0; o < n * 3; o += 3) {
      if (!place(p, o)) continue;
      const sx = at[0];
      const sy = at[1];
      const d = at[2];
      if (!(sx >= 0 && sx < w - 1 && sy >= 0 && sy < h - 1)) continue;
      const k = (sy | 0) * w + (sx | 0);
      // ABGR in memory order on every little-endian machine a browser runs on
      const colour = 0xff000000 | (c[o + 2] << 16) | (c[o + 1] << 8) | c[o];
      if (d < depth[k]) { depth[k] = d; pixels[k] = colour; }
      if (d < depth[k + 1]) { depth[k + 1] = d; pixels[k + 1] = colour; }
      if (d < depth[k + w]) { depth[k + w] = d; pixels[k + w] = colour; }
      if (d < depth[k + w + 1]) { depth[k + w + 1] = d; pixels[k + w + 1] = colour; }
    }
    const g = this.context;
    g.putImageData(this.image, 0, 0);
    g.lineWidth = 2;
    for (let o = 0; o + 3 < lines.n * 3; o += 6) {
      if (!place(lines.positions, o)) continue;
      const ax = at[0];
      const ay = at[1];
      if (!place(lines.positions, o + 3)) continue;
      g.strokeStyle = rgb(lines.colours, o);
      g.beginPath();
      g.moveTo(ax, ay);
      g.lineTo(at[0], at[1]);
      g.stroke();
    }
    for (let o = 0; o < markers.n * 3; o += 3) {
      if (!place(markers.positions, o)) continue;
      g.fillStyle = rgb(markers.colours, o);
      g.fillRect(at[0] - 3.5, at[1] - 3.5, 7, 7);
    }
  }
}
