// A stand-in for the server of `orvo-openni view`, for the page's own tests: it
// serves the page's files and speaks the viewer's protocol (docs/viewer.md) with
// synthetic frames: a room with two people, one tracked with a skeleton (a few
// joints of low confidence), one only seen.
//
//   node tests/viewer/fake-server.mjs [--source sensor|recording] [--no-image] [--port N]
//
// As a module: startFakeServer({source, frames, streams, port, width, height, control}) ->
// {port, url, current(), controlMessages(), received(), close()}: current() is the frame it is at
// ({index, frameId}), controlMessages() counts the control messages it was sent, received() the
// "received" messages; with control false it tells pages they may only watch.
// A test may send {"type":"test-bad-frame"}: the server sends every browser
// frames and text messages that the page cannot read, then goes on.
import http from 'node:http';
import zlib from 'node:zlib';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { createRequire } from 'node:module';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webDir = path.resolve(here, '../../apps/orvo-openni/view/web');
const require = createRequire(path.join(webDir, 'package.json'));
const { WebSocketServer } = require('ws');

const FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
  '/decoder.js': ['decoder.js', 'text/javascript; charset=utf-8'],
  '/palette.js': ['palette.js', 'text/javascript; charset=utf-8'],
  '/cloud-canvas.js': ['cloud-canvas.js', 'text/javascript; charset=utf-8'],
  '/viewer.css': ['viewer.css', 'text/css; charset=utf-8'],
  '/three.module.js': ['node_modules/three/build/three.module.js', 'text/javascript; charset=utf-8'],
  '/three.core.js': ['node_modules/three/build/three.core.js', 'text/javascript; charset=utf-8'],
  '/OrbitControls.js': ['node_modules/three/examples/jsm/controls/OrbitControls.js', 'text/javascript; charset=utf-8'],
};

const FOV = { horizontal: 1.0144686707507438, vertical: 0.7898544853638863 };
const JOINTS = ['head', 'neck', 'torso', 'waist', 'left_collar', 'left_shoulder', 'left_elbow', 'left_wrist',
  'left_hand', 'left_fingertip', 'right_collar', 'right_shoulder', 'right_elbow', 'right_wrist', 'right_hand',
  'right_fingertip', 'left_hip', 'left_knee', 'left_ankle', 'left_foot', 'right_hip', 'right_knee',
  'right_ankle', 'right_foot'];
// offsets from the torso in mm: [x, y]
const BODY = {
  head: [0, 450], neck: [0, 300], torso: [0, 0], waist: [0, -200], left_collar: [-80, 280],
  left_shoulder: [-200, 270], left_elbow: [-330, 20], left_wrist: [-380, -200], left_hand: [-390, -260],
  left_fingertip: [-395, -320], right_collar: [80, 280], right_shoulder: [200, 270], right_elbow: [330, 20],
  right_wrist: [380, -200], right_hand: [390, -260], right_fingertip: [395, -320], left_hip: [-110, -300],
  left_knee: [-130, -700], left_ankle: [-140, -1100], left_foot: [-150, -1150], right_hip: [110, -300],
  right_knee: [130, -700], right_ankle: [140, -1100], right_foot: [150, -1150],
};

const project = ([x, y, z], W, H) => [W * (0.5 + x / (z * 2 * Math.tan(FOV.horizontal / 2))),
  H * (0.5 - y / (z * 2 * Math.tan(FOV.vertical / 2)))];

// One synthetic frame: {header fields, depth, image, labels}.
function makeFrame(index, streams, W, H) {
  const depth = new Uint16Array(W * H);
  const labels = new Uint16Array(W * H);
  const image = new Uint8Array(W * H * 3);
  const people = [
    { id: 1, torso: [-500 + 300 * Math.sin(index / 15), 0, 2200], state: 'tracked' },
    { id: 2, torso: [700, -100, 2900], state: 'seen' },
  ];
  for (let v = 0; v < H; v++) {
    for (let u = 0; u < W; u++) {
      const i = v * W + u;
      // a wall at 3.8 m, a floor in the lower third
      depth[i] = v > H * 0.7 ? Math.round(3800 - (v - H * 0.7) * 8) : 3800;
      image[i * 3] = 60 + (u >> 3);
      image[i * 3 + 1] = 70 + (v >> 3);
      image[i * 3 + 2] = 110;
    }
  }
  for (const p of people) {
    const [cu, cv] = project(p.torso, W, H);
    const rx = (280 / p.torso[2]) * 0.9 * W;
    const ry = (900 / p.torso[2]) * 0.9 * H;
    for (let v = Math.max(0, Math.floor(cv - ry)); v < Math.min(H, cv + ry); v++) {
      for (let u = Math.max(0, Math.floor(cu - rx)); u < Math.min(W, cu + rx); u++) {
        const d = ((u - cu) / rx) ** 2 + ((v - cv) / ry) ** 2;
        if (d > 1) continue;
        const i = v * W + u;
        depth[i] = Math.round(p.torso[2] - 120 * (1 - d));
        labels[i] = p.id;
        image[i * 3] = p.id === 1 ? 220 : 90;
        image[i * 3 + 1] = p.id === 1 ? 120 : 200;
        image[i * 3 + 2] = 80;
      }
    }
  }
  const users = people.map((p) => {
    const user = { id: p.id, state: p.state, centerOfMass: p.torso.slice() };
    if (p.state === 'tracked') {
      user.joints = JOINTS.map((name) => {
        const [dx, dy] = BODY[name];
        const position = [p.torso[0] + dx, p.torso[1] + dy, p.torso[2]];
        return { name, position, projective: project(position, W, H), confidence: name.endsWith('fingertip') ? 0 : 1 };
      });
    }
    return user;
  });
  const out = [];
  if (streams.includes('depth')) out.push(['depth', 'u16', depth]);
  if (streams.includes('image')) out.push(['image', 'rgb8', image]);
  if (streams.includes('labels')) out.push(['labels', 'u16', labels]);
  return { users, streams: out };
}

function encode(header, streams, W, H) {
  let offset = 0;
  header.streams = streams.map(([name, format, data, encoding]) => {
    const s = { name, format, width: W, height: H, offset, length: data.byteLength, ...(encoding ? { encoding } : {}) };
    offset += Math.ceil(data.byteLength / 8) * 8;
    return s;
  });
  let json = JSON.stringify(header);
  json += ' '.repeat((8 - ((4 + Buffer.byteLength(json)) % 8)) % 8);
  const headerBytes = Buffer.from(json);
  const out = Buffer.alloc(4 + headerBytes.length + offset);
  out.writeUInt32LE(headerBytes.length, 0);
  headerBytes.copy(out, 4);
  for (const [i, [, , data]] of streams.entries()) {
    Buffer.from(data.buffer, data.byteOffset, data.byteLength).copy(out, 4 + headerBytes.length + header.streams[i].offset);
  }
  return out;
}

export function startFakeServer({ source = 'recording', frames = 300, streams = ['depth', 'image', 'labels'], port = 0,
  fps = 30, width: W = 640, height: H = 480, control = true } = {}) {
  const state = { playing: true, speed: 1, repeat: false, recording: null };
  let index = 0;
  let frameId = 1;
  let recorded = 0;
  let controlMessages = 0;
  let receivedMessages = 0;
  const cache = new Map();
  const frameAt = (i) => {
    const key = i % 20;   // 20 pictures are enough to see motion
    if (!cache.has(key)) cache.set(key, makeFrame(key, streams, W, H));
    return cache.get(key);
  };
  const clients = new Set();

  const server = http.createServer((req, res) => {
    const file = FILES[new URL(req.url, 'http://x').pathname];
    if (!file || req.method !== 'GET') {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found\n');
      return;
    }
    res.writeHead(200, { 'content-type': file[1], 'cache-control': 'no-store' });
    fs.createReadStream(path.join(webDir, file[0])).pipe(res);
  });
  const wss = new WebSocketServer({ noServer: true, maxPayload: 4096 });
  server.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'http://x').pathname !== '/socket' || req.headers.origin !== `http://${req.headers.host}`) {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws));
  });

  const sendState = (ws) => ws.send(JSON.stringify({ type: 'state', ...state }));
  const broadcastState = () => { for (const c of clients) sendState(c.ws); };
  const sendFrame = (client) => {
    const frame = frameAt(index);
    if (client.ws.bufferedAmount > 0) {
      client.skipped += 1;          // the newest wins: a busy browser misses this one
      client.behind = true;         // and gets the newest when it has caught up
      return;
    }
    client.behind = false;
    client.sent += 1;
    client.ws.send(encode({
      frameId, timestamp: frameId * 33333, frameIndex: source === 'recording' ? index : null,
      sent: client.sent, skipped: client.skipped, users: frame.users,
    }, frame.streams, W, H));
  };
  const broadcastFrame = () => { for (const c of clients) sendFrame(c); };
  const moveTo = (i) => {
    index = i;
    frameId = source === 'recording' ? i + 1 : frameId + 1;
  };

  wss.on('connection', (ws) => {
    const client = { ws, sent: 0, skipped: 0 };
    clients.add(client);
    ws.on('close', () => clients.delete(client));
    ws.send(JSON.stringify({
      type: 'hello', source, name: source === 'recording' ? 'synthetic.oni' : 'Synthetic.xml', width: W, height: H,
      fov: FOV, depthUnitMm: 1, maxDepth: 10000, streams, frames: source === 'recording' ? frames : null,
      control, canRecord: source === 'sensor',
    }));
    sendState(ws);
    ws.send(JSON.stringify({ type: 'event', event: 'new-user', user: 1, frameId, detail: '' }));
    sendFrame(client);
    ws.on('message', (data, binary) => {
      const error = (message) => ws.send(JSON.stringify({ type: 'error', message }));
      let m;
      try {
        m = JSON.parse(binary ? '' : data.toString());
      } catch {
        return error('not JSON');
      }
      const player = ['play', 'pause', 'step', 'seek', 'speed', 'repeat'];
      if (m?.type === 'received') receivedMessages += 1;
      else if ([...player, 'record-start', 'record-stop'].includes(m?.type)) controlMessages += 1;
      if (!control && m?.type !== 'received' && !String(m?.type).startsWith('test-')) {
        return error('this connection may only watch');
      }
      if (source !== 'recording' && player.includes(m.type)) return error(`${m.type}: not a recording`);
      switch (m.type) {
        case 'play': state.playing = true; break;
        case 'pause': state.playing = false; break;
        case 'step':
          if (m.by !== 1 && m.by !== -1) return error('step: by must be 1 or -1');
          state.playing = false;
          moveTo(Math.min(frames - 1, Math.max(0, index + m.by)));
          broadcastFrame();
          break;
        case 'seek':
          if (!Number.isInteger(m.frame) || m.frame < 0 || m.frame >= frames) return error('seek: no such frame');
          moveTo(m.frame);
          broadcastFrame();
          break;
        case 'speed':
          if (typeof m.value !== 'number' || !(m.value >= 0) || m.value > 1000) return error('speed: a number from 0');
          state.speed = m.value;
          break;
        case 'repeat':
          if (typeof m.value !== 'boolean') return error('repeat: true or false');
          state.repeat = m.value;
          break;
        case 'record-start':
          if (source !== 'sensor') return error('record-start: not a live sensor');
          if (state.recording) return error('already recording');
          state.recording = `viewer-${Date.now()}.oni`;
          recorded = 0;
          break;
        case 'record-stop':
          if (!state.recording) return error('not recording');
          for (const c of clients) c.ws.send(JSON.stringify({ type: 'recorded', file: state.recording, frames: recorded }));
          state.recording = null;
          break;
        case 'test-bad-frame': {
          const bad = Buffer.alloc(64);
          bad.writeUInt32LE(1000, 0);
          const short = encode({ frameId: 7, users: 'none' }, [['depth', 'u16', new Uint16Array(4)]], W, H);
          for (const c of clients) {
            c.ws.send(bad);
            c.ws.send('{"type":');
            c.ws.send(short);
            c.ws.send(JSON.stringify({ type: 'no-such-message' }));
          }
          return;
        }
        case 'test-bad-encoded': {
          // {"type":"test-bad-encoded","kind":0..3}: a frame whose compressed
          // stream does not decode to its picture
          const stream = [
            ['depth', 'u16', zlib.deflateSync(Buffer.alloc(100)), 'deflate'],          // too little
            ['labels', 'u16', zlib.deflateSync(Buffer.alloc(W * H * 2 + 2)), 'deflate'], // too much
            ['depth', 'u16', Buffer.from('not a zlib stream at all'), 'deflate'],
            ['image', 'rgb8', Buffer.from('not a JPEG'), 'jpeg'],
          ][m.kind];
          if (!stream) return error('test-bad-encoded: kind 0 to 3');
          const frame = encode({ frameId: 100000 + m.kind, users: [] }, [stream], W, H);
          for (const c of clients) c.ws.send(frame);
          return;
        }
        case 'received':
          // The page's count of frames taken in: this stand-in sends frames only when asked.
          if (!Number.isInteger(m.frames) || m.frames < 0) return error('received: frames, a whole number from 0');
          return;
        default: return error(`unknown message type ${JSON.stringify(m.type)}`);
      }
      broadcastState();
    });
  });

  let timer = null;
  const tick = () => {
    if (state.playing && clients.size > 0) {
      if (source === 'recording') {
        if (index + 1 >= frames) {
          if (state.repeat) moveTo(0);
          else { state.playing = false; broadcastState(); }
        } else moveTo(index + 1);
      } else {
        moveTo(index + 1);
        if (state.recording) recorded += 1;
      }
      if (state.playing || source !== 'recording') broadcastFrame();
    }
    for (const c of clients) if (c.behind && c.ws.bufferedAmount === 0) sendFrame(c);
    const interval = state.speed > 0 ? 1000 / fps / state.speed : 1;
    timer = setTimeout(tick, interval);
  };
  return new Promise((resolve) => {
    server.listen(port, '127.0.0.1', () => {
      const actual = server.address().port;
      timer = setTimeout(tick, 1000 / fps);
      resolve({
        port: actual,
        url: `http://127.0.0.1:${actual}/`,
        current: () => ({ index, frameId }),
        controlMessages: () => controlMessages,
        received: () => receivedMessages,
        close: () => new Promise((done) => {
          clearTimeout(timer);
          for (const c of clients) c.ws.terminate();
          wss.close();
          server.close(() => done());
          server.closeAllConnections();   // the browser's keep-alive connections
        }),
      });
    });
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
  const streams = args.includes('--no-image') ? ['depth', 'labels'] : ['depth', 'image', 'labels'];
  const server = await startFakeServer({ source: option('--source', 'recording'), streams, port: Number(option('--port', 0)) });
  console.log(`Open ${server.url}`);
  process.on('SIGINT', async () => { await server.close(); process.exit(0); });
}
