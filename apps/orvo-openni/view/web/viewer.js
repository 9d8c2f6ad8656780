// The page of `orvo-openni view`: a WebSocket client of the tool's server
// (docs/viewer.md) that draws the newest frame only. The 2D views are canvas 2D;
// the point cloud is three.js, loaded on its own so that the other views never
// wait for it, drawn by WebGL or, without a GPU, by the page (cloud-canvas.js).
// Decoding and the pixels of every view are made in a worker (decoder.js); this
// thread only draws what it hands back.
// Nothing here trusts the server: a message that cannot be read is reported in
// the status area and the page goes on.
import { userColour, depthColour } from './palette.js';

const MAX_SIDE = 4096;           // a larger picture from the server is refused
const MAX_USERS_3D = 15;         // the framework's user generators track fewer
const CLOUD_POINTS = 80000;      // the cloud is subsampled to about this many points
const LOW_CONFIDENCE = 0.5;      // joints below it are drawn hollow / dimmed
const EVENT_LOG_LENGTH = 300;
const LATENCY_SAMPLES = 600;

// Joint names compared without case, '_' or '-', so "left_shoulder" and
// "LeftShoulder" are the same joint.
const jointKey = (name) => String(name).toLowerCase().replace(/[_\-\s]/g, '');
// Each joint's parent in the skeleton, with the next one up where a sensor does
// not track it (the virtual sensor has no collars, wrists, fingertips or ankles).
const PARENTS = {
  neck: ['torso'], head: ['neck'], waist: ['torso'],
  leftcollar: ['neck'], leftshoulder: ['leftcollar', 'neck'], leftelbow: ['leftshoulder'],
  leftwrist: ['leftelbow'], lefthand: ['leftwrist', 'leftelbow'], leftfingertip: ['lefthand'],
  rightcollar: ['neck'], rightshoulder: ['rightcollar', 'neck'], rightelbow: ['rightshoulder'],
  rightwrist: ['rightelbow'], righthand: ['rightwrist', 'rightelbow'], rightfingertip: ['righthand'],
  lefthip: ['waist', 'torso'], leftknee: ['lefthip'], leftankle: ['leftknee'], leftfoot: ['leftankle', 'leftknee'],
  righthip: ['waist', 'torso'], rightknee: ['righthip'], rightankle: ['rightknee'], rightfoot: ['rightankle', 'rightknee'],
};
const MAX_BONES = Object.keys(PARENTS).length + 1;
// The bones between the joints present (a map from joint key): [[a, b], ...].
function bonesOf(at) {
  const bones = [];
  for (const [child, parents] of Object.entries(PARENTS)) {
    const joint = at.get(child);
    const parent = parents.map((p) => at.get(p)).find(Boolean);
    if (joint && parent) bones.push([parent, joint]);
  }
  if (at.has('lefthip') && at.has('righthip')) bones.push([at.get('lefthip'), at.get('righthip')]);
  return bones;
}
const css = ([r, g, b], a = 1) => `rgba(${r},${g},${b},${a})`;

const $ = (id) => document.getElementById(id);

// --- What the page knows --------------------------------------------------------
const page = {
  hello: null,
  state: null,
  connected: false,
  frameId: null,
  frameIndex: null,
  timestamp: null,
  framesReceived: 0,
  framesPainted: 0,
  skipped: 0,
  // frames this page dropped for newer ones: received while the decoder was
  // busy with one and another waited, or decoded while another waited to be painted
  droppedUndecoded: 0,
  droppedUnpainted: 0,
  users: [],
  lastPaintLatencyMs: null,
  paintMs: null,      // time spent drawing the last frame
  decodeMs: null,     // the decoder's time on the last frame decoded
  latencies: [],        // from the frame's receipt to its paint
  updateLatencies: [],  // from the server's update that made the frame to its paint
  painted: { depth: false, image: false, labels: false, cloud: false },
  errors: 0,
  lastError: null,
  events: [],
  recorded: null,
  receiptTimes: [],
  depth: null,        // the last painted depth stream {data, width, height}
  last: null,         // the last painted frame's streams, for a view that starts late
  range: null,        // [near, far] mm of the false colour
};

// A read-only view for tests and the curious: a fresh frozen copy on each read.
Object.defineProperty(window, 'viewerState', {
  enumerable: true,
  get() {
    return Object.freeze({
      connected: page.connected,
      hello: page.hello,
      state: page.state,
      frameId: page.frameId,
      frameIndex: page.frameIndex,
      timestamp: page.timestamp,
      framesReceived: page.framesReceived,
      framesPainted: page.framesPainted,
      skipped: page.skipped,
      droppedUndecoded: page.droppedUndecoded,
      droppedUnpainted: page.droppedUnpainted,
      users: page.users.map((u) => ({ id: u.id, state: u.state, joints: u.joints.length })),
      lastPaintLatencyMs: page.lastPaintLatencyMs,
      paintMs: page.paintMs,
      decodeMs: page.decodeMs,
      latencies: page.latencies.slice(),
      updateLatencies: page.updateLatencies.slice(),
      painted: { ...page.painted },
      fps: fps(),
      errors: page.errors,
      lastError: page.lastError,
      events: page.events.slice(),
      recorded: page.recorded,
      range: page.range ? page.range.slice() : null,
    });
  },
});

function showError(message) {
  page.errors += 1;
  page.lastError = String(message);
  const el = $('error');
  el.textContent = `${new Date().toLocaleTimeString()}: ${page.lastError}`;
  el.hidden = false;
}

function fps() {
  const now = performance.now();
  while (page.receiptTimes.length && now - page.receiptTimes[0] > 1000) page.receiptTimes.shift();
  return page.receiptTimes.length;
}

// --- Connection -------------------------------------------------------------------
let socket = null;
let retryMs = 250;

function connect() {
  const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/socket' + location.search;
  try {
    socket = new WebSocket(url);
  } catch (e) {
    showError(`cannot connect: ${e.message}`);
    setTimeout(connect, retryMs);
    return;
  }
  socket.binaryType = 'arraybuffer';
  socket.onopen = () => {
    page.connected = true;
    retryMs = 250;
    setConnection('connected', true);
  };
  // Frames taken in on this connection: the server writes the next frame
  // only while at most two written are not, so frames never wait in the
  // sockets' buffers and this page always gets the newest it can take.
  let framesTaken = 0;
  const connection = socket;
  socket.onmessage = (message) => {
    const receivedAt = performance.now();
    if (typeof message.data !== 'string' && connection.readyState === WebSocket.OPEN) {
      framesTaken += 1;
      connection.send(JSON.stringify({ type: 'received', frames: framesTaken }));
    }
    try {
      if (typeof message.data === 'string') onText(message.data);
      else onFrame(message.data, receivedAt);
    } catch (e) {
      showError(`a message could not be shown: ${e.message}`);
    }
  };
  socket.onclose = (event) => {
    page.connected = false;
    setConnection(`disconnected${event.code === 1000 ? '' : ` (${event.code})`}; reconnecting…`, false);
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 4000);
  };
  socket.onerror = () => {};   // onclose follows and says it
}

function setConnection(text, live) {
  const el = $('connection');
  el.textContent = text;
  el.classList.toggle('live', live);
}

function send(message) {
  if (!socket || socket.readyState !== WebSocket.OPEN) {
    showError('not connected');
    return;
  }
  socket.send(JSON.stringify(message));
}

// --- Text messages ----------------------------------------------------------------
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isSide = (v) => Number.isInteger(v) && v > 0 && v <= MAX_SIDE;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function onText(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    throw new Error('the server sent text that is not JSON');
  }
  if (!isObject(message)) throw new Error('the server sent JSON that is not an object');
  switch (message.type) {
    case 'hello': return onHello(message);
    case 'state': return onState(message);
    case 'event': return onEvent(message);
    case 'error': return showError(`server: ${message.message}`);
    case 'recorded': return onRecorded(message);
    default: throw new Error(`unknown message type ${JSON.stringify(message.type)}`);
  }
}

// The hello as sent, with what is missing or wrong replaced by what the page can
// still work with; each replacement is reported.
function onHello(m) {
  const problems = [];
  const hello = {
    source: m.source === 'recording' ? 'recording' : 'sensor',
    name: typeof m.name === 'string' ? m.name : '',
    width: isSide(m.width) ? m.width : 640,
    height: isSide(m.height) ? m.height : 480,
    fov: { horizontal: 1.0144686, vertical: 0.7898544 },
    depthUnitMm: finite(m.depthUnitMm) && m.depthUnitMm > 0 ? m.depthUnitMm : 1,
    maxDepth: finite(m.maxDepth) && m.maxDepth > 0 ? m.maxDepth : 10000,
    streams: Array.isArray(m.streams) ? m.streams.filter((s) => typeof s === 'string') : [],
    frames: Number.isInteger(m.frames) && m.frames >= 0 ? m.frames : null,
    control: m.control === true,
    canRecord: m.canRecord === true,
  };
  if (m.source !== 'recording' && m.source !== 'sensor') problems.push('source');
  if (!isSide(m.width) || !isSide(m.height)) problems.push('width/height');
  if (isObject(m.fov) && finite(m.fov.horizontal) && finite(m.fov.vertical)
      && m.fov.horizontal > 0 && m.fov.horizontal < Math.PI && m.fov.vertical > 0 && m.fov.vertical < Math.PI) {
    hello.fov = { horizontal: m.fov.horizontal, vertical: m.fov.vertical };
  } else {
    problems.push('fov');
  }
  if (!Array.isArray(m.streams)) problems.push('streams');
  if (hello.source === 'recording' && hello.frames === null) problems.push('frames');
  if (problems.length) showError(`the server's hello lacks or has a bad ${problems.join(', ')}; the page goes on with defaults`);
  page.hello = hello;
  tellDecoder(hello);

  $('source').textContent = `${hello.source === 'recording' ? 'recording' : 'live sensor'} ${hello.name}`
    + ` · ${hello.width}×${hello.height}`;
  $('image-missing').hidden = hello.streams.includes('image');
  $('labels-missing').hidden = hello.streams.includes('labels');
  if (!hello.streams.includes('depth')) showError('this source has no depth stream');

  $('player').hidden = hello.source !== 'recording';
  $('recorder').hidden = !(hello.source === 'sensor' && hello.canRecord);
  const seek = $('seek');
  seek.max = String(Math.max(0, (hello.frames ?? 1) - 1));
  for (const el of document.querySelectorAll('#player button, #player input, #player select, #record')) {
    el.disabled = !hello.control;
    el.title = hello.control ? el.title : 'this connection may only watch';
  }
  updateSeekLabel();
}

function onState(m) {
  const state = {
    playing: m.playing === true,
    speed: finite(m.speed) && m.speed >= 0 ? m.speed : 1,
    repeat: m.repeat === true,
    recording: typeof m.recording === 'string' ? m.recording : null,
  };
  page.state = state;
  $('play').textContent = state.playing ? 'Pause' : 'Play';
  const speed = $('speed');
  if (![...speed.options].some((o) => Number(o.value) === state.speed)) {
    speed.add(new Option(`${state.speed}x`, String(state.speed)));
  }
  speed.value = [...speed.options].find((o) => Number(o.value) === state.speed).value;
  $('repeat').checked = state.repeat;
  const record = $('record');
  record.textContent = state.recording ? 'Stop recording' : 'Start recording';
  record.classList.toggle('on', Boolean(state.recording));
  if (state.recording) $('recording-state').textContent = `recording to ${state.recording}…`;
}

function onEvent(m) {
  const entry = {
    event: String(m.event ?? '?'),
    user: Number.isInteger(m.user) ? m.user : null,
    frameId: Number.isInteger(m.frameId) ? m.frameId : null,
    detail: typeof m.detail === 'string' ? m.detail : '',
  };
  page.events.push(entry);
  if (page.events.length > EVENT_LOG_LENGTH) page.events.shift();
  const li = document.createElement('li');
  li.textContent = `${new Date().toLocaleTimeString()}  frame ${entry.frameId ?? '?'}  user ${entry.user ?? '?'}  `
    + `${entry.event}${entry.detail ? `  ${entry.detail}` : ''}`;
  const log = $('events');
  log.prepend(li);
  while (log.children.length > EVENT_LOG_LENGTH) log.lastElementChild.remove();
}

function onRecorded(m) {
  page.recorded = { file: String(m.file ?? ''), frames: Number.isInteger(m.frames) ? m.frames : null };
  $('recording-state').textContent = `recorded ${page.recorded.file}: ${page.recorded.frames ?? '?'} frames`;
}

// --- Binary frames ------------------------------------------------------------------
const FORMATS = { u16: { bytes: 2, channels: 1 }, rgb8: { bytes: 1, channels: 3 } };

// Returns {header, streams: {name: {encoding, start, length, need, width, height,
// format}}, users} or throws with what is wrong; `start` is the stream's place
// in the message. The decoder (decoder.js) reads the pixels.
function parseFrame(buffer) {
  if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < 4) throw new Error('a frame shorter than its length field');
  const headerLength = new DataView(buffer).getUint32(0, true);
  if (4 + headerLength > buffer.byteLength) throw new Error(`a frame header of ${headerLength} bytes in a message of ${buffer.byteLength}`);
  let header;
  try {
    header = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(new Uint8Array(buffer, 4, headerLength)));
  } catch {
    throw new Error('a frame header that is not JSON');
  }
  if (!isObject(header)) throw new Error('a frame header that is not an object');
  const payloadStart = 4 + headerLength;
  const payloadLength = buffer.byteLength - payloadStart;
  const streams = {};
  if (!Array.isArray(header.streams)) throw new Error('a frame header without streams');
  for (const s of header.streams) {
    if (!isObject(s)) throw new Error('a frame stream that is not an object');
    const format = FORMATS[s.format];
    if (!format) throw new Error(`stream ${s.name}: unknown format ${JSON.stringify(s.format)}`);
    if (!isSide(s.width) || !isSide(s.height)) throw new Error(`stream ${s.name}: bad size ${s.width}x${s.height}`);
    const need = s.width * s.height * format.bytes * format.channels;
    if (s.encoding !== undefined) {
      // Decoded by the decoder, which checks what comes out against the picture's size.
      if (s.encoding !== 'deflate' && s.encoding !== 'jpeg') throw new Error(`stream ${s.name}: unknown encoding ${JSON.stringify(s.encoding)}`);
      if (s.encoding === 'jpeg' && s.format !== 'rgb8') throw new Error(`stream ${s.name}: a JPEG of ${s.format} pixels`);
      if (!Number.isInteger(s.offset) || !Number.isInteger(s.length) || s.offset < 0 || s.length <= 0
          || s.offset + s.length > payloadLength) {
        throw new Error(`stream ${s.name}: ${s.length} bytes at ${s.offset} outside a payload of ${payloadLength}`);
      }
    } else if (!Number.isInteger(s.offset) || !Number.isInteger(s.length) || s.offset < 0 || s.length < need
        || s.offset + s.length > payloadLength) {
      throw new Error(`stream ${s.name}: ${s.length} bytes at ${s.offset} do not fit a ${s.width}x${s.height} ${s.format} picture in a payload of ${payloadLength}`);
    }
    streams[String(s.name)] = { encoding: s.encoding, start: payloadStart + s.offset, length: s.length, need,
      width: s.width, height: s.height, format: s.format };
  }
  const users = Array.isArray(header.users) ? header.users.filter(isObject).map(readUser) : [];
  return { header, streams, users };
}

const point = (v, n) => (Array.isArray(v) && v.length === n && v.every(finite) ? v : null);

function readUser(u) {
  return {
    id: Number.isInteger(u.id) ? u.id : 0,
    state: typeof u.state === 'string' ? u.state : '?',
    centerOfMass: point(u.centerOfMass, 3),
    joints: (Array.isArray(u.joints) ? u.joints : []).filter(isObject).map((j) => ({
      key: jointKey(j.name),
      name: String(j.name),
      position: point(j.position, 3),
      projective: point(j.projective, 2),
      confidence: finite(j.confidence) ? j.confidence : 0,
    })),
  };
}


// --- Decoding, in a worker --------------------------------------------------------
// One frame at a time is with the decoder; of those that arrive meanwhile only
// the newest waits, the others are dropped undecoded (the newest wins, as on
// the server). Decoded frames are painted at the next animation frame, the
// newest again.
const decoder = new Worker(new URL('./decoder.js', import.meta.url), { type: 'module' });
let decoding = null;     // the frame with the decoder: {seq, header, users, receivedAt}
let waiting = null;      // the newest frame received meanwhile
let pending = null;      // the newest decoded frame not yet painted
let paintScheduled = false;
let sequence = 0;

decoder.onmessage = ({ data: m }) => {
  const frame = decoding;
  if (!frame || m.seq !== frame.seq) return;
  decoding = null;
  if (m.type === 'decoded') {
    page.decodeMs = m.decodeMs;
    show({ ...frame, decoded: m });
  } else {
    showError(`a frame could not be read: ${m.message}`);
  }
  if (waiting) {
    const next = waiting;
    waiting = null;
    decode(next);
  }
};
// An error the decoder did not answer for: the frame it had is lost, the next one is tried.
decoder.onerror = (e) => {
  showError(`the decoder failed: ${e.message ?? 'it could not start'}`);
  decoding = null;
};

function tellDecoder(hello) {
  decoder.postMessage({ type: 'settings', fov: hello.fov, depthUnitMm: hello.depthUnitMm, maxDepth: hello.maxDepth,
    cloudPoints: CLOUD_POINTS });
}

function onFrame(buffer, receivedAt) {
  page.framesReceived += 1;
  page.receiptTimes.push(receivedAt);
  fps();
  let frame;
  try {
    frame = parseFrame(buffer);
  } catch (e) {
    showError(`a frame could not be read: ${e.message}`);
    return;
  }
  frame.buffer = buffer;
  frame.receivedAt = receivedAt;
  if (decoding) {
    if (waiting) page.droppedUndecoded += 1;
    waiting = frame;
  } else decode(frame);
}

// The streams the page shows, in the formats it shows them in.
const SHOWN = { depth: 'u16', image: 'rgb8', labels: 'u16' };

function decode({ header, streams, users, buffer, receivedAt }) {
  sequence += 1;
  decoding = { seq: sequence, header, users, receivedAt };
  const shown = {};
  for (const [name, format] of Object.entries(SHOWN)) if (streams[name]?.format === format) shown[name] = streams[name];
  decoder.postMessage({ type: 'frame', seq: sequence, buffer, streams: shown }, [buffer]);
}

function show(frame) {
  if (pending) {         // an unpainted older one is dropped: the newest wins
    page.droppedUnpainted += 1;
    closeBitmaps(pending.decoded);
    giveBack(pending.decoded);
  }
  pending = frame;
  if (!paintScheduled) {
    paintScheduled = true;
    requestAnimationFrame(paintPending);
  }
}

function closeBitmaps(decoded) {
  decoded.image?.bitmap?.close();
}

// The decoder's arrays, once nothing here reads them, go back for later frames.
function giveBack(decoded) {
  const buffers = {
    depth: decoded.depth?.data.buffer,
    depthColour: decoded.depth?.rgba.buffer,
    labelsColour: decoded.labels?.rgba.buffer,
    image: decoded.image?.rgba?.buffer,
    positions: decoded.cloud?.positions.buffer,
    colours: decoded.cloud?.colours.buffer,
  };
  for (const [kind, buffer] of Object.entries(buffers)) if (!buffer || buffer.byteLength === 0) delete buffers[kind];
  decoder.postMessage({ type: 'return', buffers }, Object.values(buffers));
}

// Runs after the browser has painted: a message posted from a
// requestAnimationFrame callback is delivered after that frame's rendering.
const afterPaint = new MessageChannel();
const afterPaintQueue = [];
afterPaint.port1.onmessage = () => {
  const painted = afterPaintQueue.shift();
  if (painted === undefined) return;
  const now = performance.now();
  const latency = now - painted.receivedAt;
  page.lastPaintLatencyMs = latency;
  page.latencies.push(latency);
  if (page.latencies.length > LATENCY_SAMPLES) page.latencies.shift();
  // The server's clock is this machine's when the page is opened on it (the
  // measurement's case); from another machine the figure is off by the clocks' difference.
  if (Number.isFinite(painted.updatedAt)) {
    page.updateLatencies.push(performance.timeOrigin + now - painted.updatedAt);
    if (page.updateLatencies.length > LATENCY_SAMPLES) page.updateLatencies.shift();
  }
};

function paintPending() {
  paintScheduled = false;
  const frame = pending;
  pending = null;
  if (!frame) return;
  const start = performance.now();
  try {
    paint(frame);
    page.paintMs = performance.now() - start;
  } catch (e) {
    closeBitmaps(frame.decoded);
    showError(`a frame could not be drawn: ${e.message}`);
  }
  afterPaintQueue.push({ receivedAt: frame.receivedAt, updatedAt: frame.header.updatedAt });
  afterPaint.port2.postMessage(0);
}

function paint({ header, users, decoded }) {
  const frameId = Number.isInteger(header.frameId) ? header.frameId : null;
  page.frameId = frameId;
  page.frameIndex = Number.isInteger(header.frameIndex) ? header.frameIndex : null;
  page.timestamp = finite(header.timestamp) ? header.timestamp : null;
  page.skipped = Number.isInteger(header.skipped) ? header.skipped : page.skipped;
  page.users = users;
  page.framesPainted += 1;

  const { depth, image, labels } = decoded;
  if (decoded.range) showRange(decoded.range);
  if (depth) {
    draw('depth', depth);
    stamp('depth', frameId);
    page.painted.depth = true;
  }
  if (image) {
    draw('image', image);
    stamp('image', frameId);
    page.painted.image = true;
    $('image-missing').hidden = true;
  }
  if (labels) {
    const ctx = draw('labels', labels);
    for (const user of users) paintSkeleton(ctx, user, labels.width, labels.height);
    page.painted.labels = true;
  }
  stamp('labels', frameId);
  const previous = page.last;
  page.depth = depth ? { data: depth.data, width: depth.width, height: depth.height } : null;
  page.last = { decoded, users, frameId };
  if (previous) giveBack(previous.decoded);
  cloud.update(decoded.cloud, users, frameId);
  paintStatus();
  paintUsers(users);
  updateReadout();
}

function stamp(id, frameId) {
  const el = $(id);
  if (el) el.dataset.frameId = frameId === null ? '' : String(frameId);
}

// --- 2D views -----------------------------------------------------------------------
// Draws a decoded picture {bitmap or rgba, width, height} on canvas id (and
// frees the bitmap).
const contexts = new Map();
function draw(id, { bitmap, rgba, width, height }) {
  const canvas = $(id);
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
  }
  let ctx = contexts.get(id);
  if (!ctx) {
    ctx = canvas.getContext('2d');
    contexts.set(id, ctx);
  }
  if (bitmap) {
    ctx.drawImage(bitmap, 0, 0);
    bitmap.close();
  } else {
    ctx.putImageData(new ImageData(new Uint8ClampedArray(rgba.buffer, 0, width * height * 4), width, height), 0, 0);
  }
  return ctx;
}

// The false colour's range [near, far] as the decoder chose it for the scene.
function showRange(range) {
  if (page.range && page.range[0] === range[0] && page.range[1] === range[1]) return;
  page.range = range;
  paintScale(range, page.hello?.depthUnitMm ?? 1);
}

// The scale bar: the colours from near (top) to far, with ticks in mm.
function paintScale([near, far], unit) {
  const scale = $('depth-scale');
  const stops = [];
  for (let i = 0; i <= 16; i++) stops.push(`${css(depthColour(near + (i / 16) * (far - near), [near, far]))} ${(i / 16) * 100}%`);
  scale.querySelector('.bar').style.background = `linear-gradient(to bottom, ${stops.join(', ')})`;
  const ticks = scale.querySelector('.ticks');
  ticks.replaceChildren();
  const count = 5;
  for (let i = 0; i <= count; i++) {
    const tick = document.createElement('span');
    tick.style.top = `${(i / count) * 100}%`;
    tick.textContent = String(Math.round((near + (i / count) * (far - near)) * unit));
    ticks.append(tick);
  }
  scale.dataset.near = String(near * unit);
  scale.dataset.far = String(far * unit);
}

// Projects a real-world point to depth pixels with the hello's field of view.
function project([x, y, z], width, height) {
  const fov = page.hello?.fov;
  if (!fov || !(z > 0)) return null;
  return [width * (0.5 + x / (z * 2 * Math.tan(fov.horizontal / 2))),
    height * (0.5 - y / (z * 2 * Math.tan(fov.vertical / 2)))];
}

function paintSkeleton(ctx, user, width, height) {
  const colour = userColour(user.id);
  const scale = width / 640;
  const at = new Map();
  for (const j of user.joints) if (j.projective) at.set(j.key, j);
  ctx.lineCap = 'round';
  for (const [ja, jb] of bonesOf(at)) {
    const weak = Math.min(ja.confidence, jb.confidence) < LOW_CONFIDENCE;
    ctx.strokeStyle = weak ? css(colour, 0.45) : 'rgba(255,255,255,0.95)';
    ctx.lineWidth = (weak ? 2 : 3) * scale;
    ctx.setLineDash(weak ? [5 * scale, 4 * scale] : []);
    ctx.beginPath();
    ctx.moveTo(ja.projective[0], ja.projective[1]);
    ctx.lineTo(jb.projective[0], jb.projective[1]);
    ctx.stroke();
  }
  ctx.setLineDash([]);
  for (const j of at.values()) {
    const [u, v] = j.projective;
    ctx.beginPath();
    ctx.arc(u, v, 4.5 * scale, 0, 2 * Math.PI);
    if (j.confidence < LOW_CONFIDENCE) {
      ctx.strokeStyle = css(colour, 0.7);
      ctx.lineWidth = 1.5 * scale;
      ctx.stroke();
    } else {
      ctx.fillStyle = css(colour);
      ctx.fill();
      ctx.strokeStyle = 'white';
      ctx.lineWidth = 1 * scale;
      ctx.stroke();
    }
  }
  const com = user.centerOfMass ? project(user.centerOfMass, width, height) : null;
  if (com && com.every(finite)) {
    const [u, v] = com;
    const r = 8 * scale;
    ctx.strokeStyle = 'black';
    ctx.lineWidth = 5 * scale;
    ctx.beginPath();
    ctx.moveTo(u - r, v); ctx.lineTo(u + r, v); ctx.moveTo(u, v - r); ctx.lineTo(u, v + r);
    ctx.stroke();
    ctx.strokeStyle = css(colour);
    ctx.lineWidth = 3 * scale;
    ctx.stroke();
    ctx.fillStyle = 'white';
    ctx.font = `${Math.round(13 * scale)}px system-ui, sans-serif`;
    ctx.fillText(String(user.id), u + r + 2, v - r);
  }
}

// --- The depth under the pointer -------------------------------------------------------
let pointer = null;      // [u, v] in depth pixels, or null when outside
for (const id of ['depth', 'labels']) {
  const canvas = $(id);
  canvas.addEventListener('pointermove', (e) => {
    const box = canvas.getBoundingClientRect();
    const u = Math.floor(((e.clientX - box.left) / box.width) * canvas.width);
    const v = Math.floor(((e.clientY - box.top) / box.height) * canvas.height);
    pointer = u >= 0 && v >= 0 && u < canvas.width && v < canvas.height ? [u, v] : null;
    updateReadout();
  });
  canvas.addEventListener('pointerleave', () => { pointer = null; updateReadout(); });
}

function updateReadout() {
  const el = $('depth-readout');
  const depth = page.depth;
  if (!pointer || !depth) {
    el.textContent = 'point at the picture for its depth';
    return;
  }
  const [u, v] = pointer;
  if (u >= depth.width || v >= depth.height) return;
  const z = depth.data[v * depth.width + u];
  const mm = z * (page.hello?.depthUnitMm ?? 1);
  el.textContent = `(${u}, ${v}): ${z === 0 ? 'no reading' : `${mm} mm`}`;
}

// --- Status, users ----------------------------------------------------------------------
function paintStatus() {
  $('frame-id').textContent = page.frameId ?? '–';
  const frames = page.hello?.frames;
  $('frame-index').textContent = page.frameIndex === null ? '–'
    : `${page.frameIndex + 1}${frames ? ` of ${frames}` : ''}`;
  $('timestamp').textContent = page.timestamp === null ? '–' : `${(page.timestamp / 1e6).toFixed(3)} s`;
  $('fps').textContent = `${fps()} fps (${page.framesReceived} frames)`;
  $('skipped').textContent = String(page.skipped);
  $('latency').textContent = page.lastPaintLatencyMs === null ? '–' : `${page.lastPaintLatencyMs.toFixed(1)} ms`;
  if (!seeking && page.frameIndex !== null) $('seek').value = String(page.frameIndex);
  updateSeekLabel();
}
setInterval(() => { $('fps').textContent = `${fps()} fps (${page.framesReceived} frames)`; }, 500);

let shownUsers = '';
function paintUsers(users) {
  const key = users.map((u) => `${u.id}:${u.state}:${u.joints.length}`).join(',');
  if (key === shownUsers) return;
  shownUsers = key;
  const list = $('users');
  list.replaceChildren();
  if (users.length === 0) {
    const li = document.createElement('li');
    li.className = 'none';
    li.textContent = 'none';
    list.append(li);
    return;
  }
  for (const u of users) {
    const li = document.createElement('li');
    li.dataset.user = String(u.id);
    li.dataset.state = u.state;
    const swatch = document.createElement('span');
    swatch.className = 'swatch';
    swatch.style.background = css(userColour(u.id));
    li.append(swatch, `user ${u.id}: ${u.state}${u.joints.length ? ` (${u.joints.length} joints)` : ''}`);
    list.append(li);
  }
}

// --- Controls -----------------------------------------------------------------------------
let seeking = false;
function updateSeekLabel() {
  const frames = page.hello?.frames ?? 0;
  $('seek-label').textContent = `${Number($('seek').value) + (frames ? 1 : 0)} / ${frames}`;
}
$('play').addEventListener('click', () => send({ type: page.state?.playing ? 'pause' : 'play' }));
$('step-back').addEventListener('click', () => send({ type: 'step', by: -1 }));
$('step-forward').addEventListener('click', () => send({ type: 'step', by: 1 }));
const seekBar = $('seek');
seekBar.addEventListener('pointerdown', () => { seeking = true; });
seekBar.addEventListener('input', () => { seeking = true; updateSeekLabel(); });
seekBar.addEventListener('change', () => {
  seeking = false;
  send({ type: 'seek', frame: Number(seekBar.value) });
});
$('speed').addEventListener('change', (e) => send({ type: 'speed', value: Number(e.target.value) }));
$('repeat').addEventListener('change', (e) => send({ type: 'repeat', value: e.target.checked }));
$('record').addEventListener('click', () => send({ type: page.state?.recording ? 'record-stop' : 'record-start' }));
document.addEventListener('keydown', (e) => {
  if (page.hello?.source !== 'recording' || !page.hello.control) return;
  if (e.target instanceof HTMLInputElement || e.target instanceof HTMLSelectElement) return;
  if (e.key === ' ') { e.preventDefault(); $('play').click(); }
  else if (e.key === 'ArrowRight') send({ type: 'step', by: 1 });
  else if (e.key === 'ArrowLeft') send({ type: 'step', by: -1 });
});

// --- The point cloud ------------------------------------------------------------------------
// Until three.js has loaded (or if it cannot), frames go by without a cloud.
const cloud = { update() {} };

async function startCloud() {
  const THREE = await import('three');
  const { OrbitControls } = await import('./OrbitControls.js');
  const { CanvasCloud, webGLInSoftware } = await import('./cloud-canvas.js');
  const container = $('cloud');
  // WebGL where a GPU draws; the page's own drawing where WebGL would be a
  // CPU emulation or is missing. ?cloud=webgl or ?cloud=canvas chooses.
  const asked = new URLSearchParams(location.search).get('cloud');
  const onPage = asked === 'canvas' || (asked !== 'webgl' && webGLInSoftware());
  let renderer = null;   // three.js's WebGL renderer, none where the page draws
  if (!onPage) {
    try {
      // preserveDrawingBuffer: the picture stays readable (tests, screenshots)
      renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
    } catch (e) {
      throw new Error(`no WebGL in this browser (${e.message})`);
    }
    renderer.setPixelRatio(Math.min(window.devicePixelRatio || 1, 2));
  }
  // What draws the cloud: either has its canvas (domElement) and setSize.
  const surface = renderer ?? new CanvasCloud();
  const canvas = surface.domElement;
  container.append(canvas);
  canvas.id = 'cloud-canvas';
  container.dataset.renderer = renderer ? 'webgl' : 'canvas';
  $('cloud-renderer').textContent = renderer ? 'drawn by the GPU' : 'drawn by the page (no GPU)';

  const scene = new THREE.Scene();
  scene.background = new THREE.Color(0x000000);
  const camera = new THREE.PerspectiveCamera(50, 4 / 3, 10, 60000);
  // The framework's coordinates are x right, y up, z away from the sensor;
  // three.js looks down -z, so points go in at (x, y, -z).
  camera.position.set(500, 400, 1500);
  const controls = new OrbitControls(camera, canvas);
  controls.target.set(0, 0, -2500);
  controls.update();

  const positions = new Float32Array(CLOUD_POINTS * 3 * 1.25);
  const colours = new Uint8Array(CLOUD_POINTS * 3 * 1.25);
  const geometry = new THREE.BufferGeometry();
  const positionAttribute = new THREE.BufferAttribute(positions, 3).setUsage(THREE.DynamicDrawUsage);
  const colourAttribute = new THREE.BufferAttribute(colours, 3, true).setUsage(THREE.DynamicDrawUsage);
  geometry.setAttribute('position', positionAttribute);
  geometry.setAttribute('color', colourAttribute);
  geometry.setDrawRange(0, 0);
  const points = new THREE.Points(geometry, new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: true }));
  points.frustumCulled = false;
  scene.add(points);

  // Skeletons: bones as line segments, joints and centres of mass as points.
  const boneCount = MAX_USERS_3D * MAX_BONES;
  const bonePositions = new Float32Array(boneCount * 6);
  const boneColours = new Uint8Array(boneCount * 6);
  const bonesGeometry = new THREE.BufferGeometry();
  bonesGeometry.setAttribute('position', new THREE.BufferAttribute(bonePositions, 3).setUsage(THREE.DynamicDrawUsage));
  bonesGeometry.setAttribute('color', new THREE.BufferAttribute(boneColours, 3, true).setUsage(THREE.DynamicDrawUsage));
  // drawn over the points, which hide the skeleton inside the body otherwise
  const bones = new THREE.LineSegments(bonesGeometry, new THREE.LineBasicMaterial({ vertexColors: true, depthTest: false }));
  bones.renderOrder = 1;
  bones.frustumCulled = false;
  scene.add(bones);
  const markerCount = MAX_USERS_3D * 30;
  const markerPositions = new Float32Array(markerCount * 3);
  const markerColours = new Uint8Array(markerCount * 3);
  const markersGeometry = new THREE.BufferGeometry();
  markersGeometry.setAttribute('position', new THREE.BufferAttribute(markerPositions, 3).setUsage(THREE.DynamicDrawUsage));
  markersGeometry.setAttribute('color', new THREE.BufferAttribute(markerColours, 3, true).setUsage(THREE.DynamicDrawUsage));
  const markers = new THREE.Points(markersGeometry, new THREE.PointsMaterial({ size: 7, sizeAttenuation: false, vertexColors: true, depthTest: false }));
  markers.renderOrder = 2;
  markers.frustumCulled = false;
  scene.add(markers);

  const projection = new THREE.Matrix4();
  const drawn = (g) => (Number.isFinite(g.drawRange.count) ? g.drawRange.count : 0);
  const render = renderer ? () => renderer.render(scene, camera) : () => {
    camera.updateMatrixWorld();
    projection.multiplyMatrices(camera.projectionMatrix, camera.matrixWorldInverse);
    surface.draw(projection.elements, camera.near,
      { positions, colours, n: drawn(geometry) },
      { positions: bonePositions, colours: boneColours, n: drawn(bonesGeometry) },
      { positions: markerPositions, colours: markerColours, n: drawn(markersGeometry) });
  };
  controls.addEventListener('change', render);
  const resize = () => {
    const width = Math.max(1, container.clientWidth);
    const height = Math.max(1, container.clientHeight);
    surface.setSize(width, height, false);
    camera.aspect = width / height;
    camera.updateProjectionMatrix();
    render();
  };
  new ResizeObserver(resize).observe(container);
  resize();

  let aimed = false;
  // Unchecked, the cloud keeps its picture (and may still be turned) while the
  // other views go on.
  const live = $('cloud-live');
  live.addEventListener('change', () => {
    if (live.checked && page.last) cloud.update(page.last.decoded.cloud, page.last.users, page.last.frameId);
  });

  // points: the decoder's {positions, colours, n, meanZ}
  cloud.update = (points, users, frameId) => {
    if (!points || !live.checked) return;
    const n = Math.min(points.n, positions.length / 3);
    positions.set(points.positions.subarray(0, n * 3));
    colours.set(points.colours.subarray(0, n * 3));
    geometry.setDrawRange(0, n);
    positionAttribute.clearUpdateRanges();
    positionAttribute.addUpdateRange(0, n * 3);
    positionAttribute.needsUpdate = true;
    colourAttribute.clearUpdateRanges();
    colourAttribute.addUpdateRange(0, n * 3);
    colourAttribute.needsUpdate = true;
    if (!aimed && n > 0) {
      // look at the middle of the first cloud
      aimed = true;
      const middle = points.meanZ;
      controls.target.set(0, 0, -middle);
      // behind the sensor, a little above and to the right: all it sees is in view, in relief
      camera.position.set(middle * 0.1, middle * 0.08, middle * 0.12);
      controls.update();
    }
    updateSkeletons(users);
    render();
    canvas.dataset.frameId = frameId === null ? '' : String(frameId);
    container.dataset.frameId = canvas.dataset.frameId;
    container.dataset.points = String(n);
    page.painted.cloud = n > 0;
  };

  if (page.last) cloud.update(page.last.decoded.cloud, page.last.users, page.last.frameId);

  function updateSkeletons(users) {
    let b = 0;
    let m = 0;
    for (const user of users.slice(0, MAX_USERS_3D)) {
      const colour = userColour(user.id);
      const at = new Map();
      for (const j of user.joints) if (j.position) at.set(j.key, j);
      for (const [ja, jb] of bonesOf(at)) {
        const weak = Math.min(ja.confidence, jb.confidence) < LOW_CONFIDENCE;
        for (const j of [ja, jb]) {
          bonePositions.set([j.position[0], j.position[1], -j.position[2]], b * 3);
          boneColours.set(weak ? colour.map((c) => c * 0.4) : [255, 255, 255], b * 3);
          b += 1;
        }
      }
      for (const j of at.values()) {
        if (m >= markerCount) break;
        markerPositions.set([j.position[0], j.position[1], -j.position[2]], m * 3);
        markerColours.set(j.confidence < LOW_CONFIDENCE ? colour.map((c) => c * 0.4) : colour, m * 3);
        m += 1;
      }
      if (user.centerOfMass && m < markerCount) {
        const [x, y, z] = user.centerOfMass;
        markerPositions.set([x, y, -z], m * 3);
        markerColours.set([255, 255, 255], m * 3);
        m += 1;
      }
    }
    // nothing to draw now nor before: the GPU's copies stay as they are
    if (b === 0 && m === 0 && bonesGeometry.drawRange.count === 0 && markersGeometry.drawRange.count === 0) return;
    bonesGeometry.setDrawRange(0, b);
    bonesGeometry.attributes.position.needsUpdate = true;
    bonesGeometry.attributes.color.needsUpdate = true;
    markersGeometry.setDrawRange(0, m);
    markersGeometry.attributes.position.needsUpdate = true;
    markersGeometry.attributes.color.needsUpdate = true;
  }
}

startCloud().catch((e) => {
  const note = document.createElement('p');
  note.className = 'missing';
  note.textContent = `no 3D view: ${e.message}`;
  $('cloud').append(note);
  showError(`the 3D view could not start: ${e.message}`);
});
connect();
