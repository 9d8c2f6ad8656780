// The page's decoder, a worker: it takes a frame's message from the page
// (viewer.js), inflates depth and labels, decodes the JPEG, and makes what the
// page only has to show: the depth in false colour and the labels over a grey
// depth as RGBA pixels, the image as an ImageBitmap (or RGBA when sent raw),
// and the point cloud's positions and colours. The page's main thread then
// spends a few milliseconds a frame, not the tens that decoding takes (measured
// in this chromium: putting RGBA pixels on a canvas there takes a tenth of what
// making an ImageBitmap of them takes here). It decodes one frame at a time;
// the page keeps only the newest of those that arrive meanwhile.
//
// Messages from the page:
//   {type: 'settings', fov, depthUnitMm, maxDepth, cloudPoints}
//   {type: 'frame', seq, buffer, streams: {depth?, image?, labels?}}, each stream
//     {encoding?, start, length, width, height, format, need} (checked by the page
//     against the message's size), the buffer transferred
//   {type: 'return', buffers: {kind: ArrayBuffer}}: arrays the page is done
//     with, used again for later frames
// Replies: {type: 'decoded', seq, decodeMs, range, depth?, image?, labels?, cloud?} with
// the arrays and bitmap transferred, or {type: 'error', seq, message}.
import { userColour, depthColour } from './palette.js';

const settings = {
  fov: { horizontal: 1.0144686, vertical: 0.7898544 }, depthUnitMm: 1, maxDepth: 10000, cloudPoints: 80000,
};

// Arrays handed to the page come back once it has shown them; a few of each
// kind are kept for the frames after, so big buffers are not made anew each frame.
const POOL_SIZE = 4;
const pools = new Map();
function take(kind, bytes) {
  const pool = pools.get(kind) ?? [];
  while (pool.length) {
    const buffer = pool.pop();
    if (buffer.byteLength === bytes) return buffer;
  }
  return new ArrayBuffer(bytes);
}
function give(kind, buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength === 0) return;
  if (!pools.has(kind)) pools.set(kind, []);
  const pool = pools.get(kind);
  if (pool.length < POOL_SIZE) pool.push(buffer);
}
const labelsBuffer = { buffer: new ArrayBuffer(0) };   // the inflated labels stay here
let sampler = null;      // a canvas the JPEG is drawn on, at the cloud's spacing

// Inflates a zlib stream into target (a Uint8Array of exactly the picture's
// size); more or fewer bytes than that is an error. Read piece by piece into
// the target: a third of the time of collecting a Response's arrayBuffer here.
async function inflateInto(encoded, target) {
  const inflater = new DecompressionStream('deflate');
  const writer = inflater.writable.getWriter();
  // a corrupt stream rejects these too; the reader below reports it
  writer.write(encoded).catch(() => {});
  writer.close().catch(() => {});
  const reader = inflater.readable.getReader();
  let at = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (at + value.byteLength > target.byteLength) {
      reader.cancel().catch(() => {});
      throw new Error(`more than the ${target.byteLength} bytes of its picture inflated`);
    }
    target.set(value, at);
    at += value.byteLength;
  }
  if (at !== target.byteLength) throw new Error(`${at} bytes inflated, its picture has ${target.byteLength}`);
}

// A u16 picture (depth or labels) into buffer: inflated, or copied from the
// message (which also aligns it).
async function readU16(bytes, s, buffer) {
  const into = new Uint8Array(buffer, 0, s.need);
  if (s.encoding === 'deflate') await inflateInto(bytes.subarray(s.start, s.start + s.length), into);
  else into.set(bytes.subarray(s.start, s.start + s.need));
  return new Uint16Array(buffer, 0, s.need / 2);
}

// The cloud's spacing for a picture: every step-th pixel across and down.
const cloudStep = (width, height) => Math.max(1, Math.ceil(Math.sqrt((width * height) / settings.cloudPoints)));

// The image: {bitmap} from a JPEG or {rgba} when sent raw, and its colours
// where the cloud samples them: {colours: {rgba, step, width}}, the pixel (u, v)
// of the cloud's grid at rgba[((v / step) * width + u / step) * 4].
async function readImage(bytes, s) {
  if (s.encoding === 'jpeg') {
    const bitmap = await createImageBitmap(new Blob([bytes.subarray(s.start, s.start + s.length)], { type: 'image/jpeg' }));
    if (bitmap.width !== s.width || bitmap.height !== s.height) {
      bitmap.close();
      throw new Error(`a ${bitmap.width}x${bitmap.height} JPEG for a ${s.width}x${s.height} picture`);
    }
    // Only the pixels the cloud takes are read back: drawn at 1/step with the
    // nearest pixel, shifted so each lands on the centre of the one sampled.
    const step = cloudStep(s.width, s.height);
    const width = Math.ceil(s.width / step);
    const height = Math.ceil(s.height / step);
    if (!sampler || sampler.canvas.width !== width || sampler.canvas.height !== height) {
      sampler = new OffscreenCanvas(width, height).getContext('2d', { willReadFrequently: true });
    }
    sampler.imageSmoothingEnabled = false;
    const shift = (step - 1) / 2;
    sampler.drawImage(bitmap, -shift, -shift, width * step, height * step, 0, 0, width, height);
    return { bitmap, colours: { rgba: sampler.getImageData(0, 0, width, height).data, step, width } };
  }
  const rgba = new Uint8Array(take('image', s.width * s.height * 4));
  const rgb = bytes.subarray(s.start, s.start + s.need);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgba[i] = rgb[j];
    rgba[i + 1] = rgb[j + 1];
    rgba[i + 2] = rgb[j + 2];
    rgba[i + 3] = 255;
  }
  return { rgba, colours: { rgba, step: 1, width: s.width } };
}

// The colour range follows the scene, in steps of 250 mm so it does not flicker.
let range = null;
let lut = null;          // depth value -> RGBA word, for the current range
let greyLut = null;      // depth value -> grey level, for the labels view
function updateRange(data) {
  let lo = Infinity;
  let hi = 0;
  for (let i = 0; i < data.length; i += 7) {
    const z = data[i];
    if (z === 0) continue;
    if (z < lo) lo = z;
    if (z > hi) hi = z;
  }
  let next;
  if (hi === 0) next = [0, settings.maxDepth];
  else {
    const step = 250 / settings.depthUnitMm;
    next = [Math.floor(lo / step) * step, Math.max(Math.ceil(hi / step) * step, Math.floor(lo / step) * step + step)];
  }
  if (range && range[0] === next[0] && range[1] === next[1] && lut) return;
  range = next;
  lut = lut ?? new Uint32Array(65536);
  greyLut = greyLut ?? new Uint8Array(65536);
  for (let z = 1; z < 65536; z++) {
    const [r, g, b] = depthColour(z, range);
    lut[z] = ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
    greyLut[z] = 230 - Math.round(170 * Math.min(1, Math.max(0, (z - range[0]) / (range[1] - range[0]))));
  }
  lut[0] = 0xff000000;
  greyLut[0] = 0;
}

function falseColour(depth) {
  const rgba = new Uint8Array(take('depthColour', depth.length * 4));
  const words = new Uint32Array(rgba.buffer);
  for (let i = 0; i < words.length; i++) words[i] = lut[depth[i]];
  return rgba;
}

const tints = new Uint32Array(65536);   // label -> colour, filled on demand
function tint(label) {
  let t = tints[label];
  if (t === 0) {
    const [r, g, b] = userColour(label);
    t = ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0;
    tints[label] = t;
  }
  return t;
}

// Users over a grey depth picture (the page draws the skeletons over it).
function labelled(depth, labels, width, height) {
  const bytes = new Uint8Array(take('labelsColour', width * height * 4));
  const words = new Uint32Array(bytes.buffer);
  const z = depth && depth.length === words.length && greyLut ? depth : null;
  for (let i = 0; i < words.length; i++) {
    const grey = z ? greyLut[z[i]] : 40;
    const label = labels ? labels[i] : 0;
    if (label === 0) {
      words[i] = 0xff000000 | (grey << 16) | (grey << 8) | grey;
    } else {
      const t = tint(label);
      // the user's colour shaded by depth, so the shape keeps its relief
      const k = 0.45 + (grey / 255) * 0.55;
      const o = i * 4;
      bytes[o] = (t & 0xff) * k;
      bytes[o + 1] = ((t >> 8) & 0xff) * k;
      bytes[o + 2] = ((t >> 16) & 0xff) * k;
      bytes[o + 3] = 255;
    }
  }
  return bytes;
}

// The point cloud, subsampled to about settings.cloudPoints points: the
// framework's projection for a depth node, at (x, y, -z) for three.js, coloured
// by the image where it has the depth's size (image: readImage's colours), else
// by the depth's colour.
function pointCloud(depth, width, height, image) {
  const capacity = Math.ceil(settings.cloudPoints * 1.25);
  const positions = new Float32Array(take('positions', capacity * 12));
  const colours = new Uint8Array(take('colours', capacity * 3));
  const { fov, depthUnitMm: unit } = settings;
  const kx = 2 * Math.tan(fov.horizontal / 2);
  const ky = 2 * Math.tan(fov.vertical / 2);
  const step = cloudStep(width, height);
  const rgba = image?.rgba;
  const across = image?.width;
  const every = image?.step;
  let n = 0;
  let sumZ = 0;
  for (let v = 0; v < height && n < capacity; v += step) {
    const fy = 0.5 - v / height;
    for (let u = 0; u < width && n < capacity; u += step) {
      const i = v * width + u;
      const raw = depth[i];
      if (raw === 0) continue;
      const z = raw * unit;
      const o = n * 3;
      positions[o] = (u / width - 0.5) * z * kx;
      positions[o + 1] = fy * z * ky;
      positions[o + 2] = -z;
      if (rgba) {
        const c = (((v / every) | 0) * across + ((u / every) | 0)) * 4;
        colours[o] = rgba[c];
        colours[o + 1] = rgba[c + 1];
        colours[o + 2] = rgba[c + 2];
      } else {
        const w = lut[raw];
        colours[o] = w & 0xff;
        colours[o + 1] = (w >> 8) & 0xff;
        colours[o + 2] = (w >> 16) & 0xff;
      }
      sumZ += z;
      n += 1;
    }
  }
  return { positions, colours, n, meanZ: n > 0 ? sumZ / n : 0 };
}

const named = (name, promise) => promise.catch((e) => { throw new Error(`stream ${name}: ${e.message}`); });

async function decode({ seq, buffer, streams }) {
  const start = performance.now();
  const bytes = new Uint8Array(buffer);
  const d = streams.depth;
  const im = streams.image;
  const lb = streams.labels;
  if (lb && labelsBuffer.buffer.byteLength !== lb.need) labelsBuffer.buffer = new ArrayBuffer(lb.need);
  const [depth, image, labels] = await Promise.all([
    d && named('depth', readU16(bytes, d, take('depth', d.need))),
    im && named('image', readImage(bytes, im)),
    lb && named('labels', readU16(bytes, lb, labelsBuffer.buffer)),
  ]);
  const result = { type: 'decoded', seq, range: null };
  const transfer = [];
  if (depth) {
    updateRange(depth);
    result.range = range.slice();
    result.depth = { data: depth, rgba: falseColour(depth), width: d.width, height: d.height };
    transfer.push(depth.buffer, result.depth.rgba.buffer);
    const sameSize = image && im.width === d.width && im.height === d.height;
    result.cloud = pointCloud(depth, d.width, d.height, sameSize ? image.colours : null);
    transfer.push(result.cloud.positions.buffer, result.cloud.colours.buffer);
  }
  if (image) {
    result.image = { bitmap: image.bitmap, rgba: image.rgba, width: im.width, height: im.height };
    transfer.push(image.bitmap ?? image.rgba.buffer);
  }
  const base = lb ?? d;
  if (base) {
    const depthHere = depth && d.width === base.width && d.height === base.height ? depth : null;
    const rgba = labelled(depthHere, labels ?? null, base.width, base.height);
    result.labels = { rgba, width: base.width, height: base.height };
    transfer.push(rgba.buffer);
  }
  result.decodeMs = performance.now() - start;
  return { result, transfer };
}

self.onmessage = async ({ data: m }) => {
  if (m.type === 'settings') {
    Object.assign(settings, {
      fov: m.fov, depthUnitMm: m.depthUnitMm, maxDepth: m.maxDepth, cloudPoints: m.cloudPoints,
    });
    range = null;
  } else if (m.type === 'return') {
    for (const [kind, buffer] of Object.entries(m.buffers)) give(kind, buffer);
  } else if (m.type === 'frame') {
    try {
      const { result, transfer } = await decode(m);
      self.postMessage(result, transfer);
    } catch (e) {
      self.postMessage({ type: 'error', seq: m.seq, message: e.message });
    }
  }
};
