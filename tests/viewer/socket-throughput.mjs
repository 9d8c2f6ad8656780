// How fast chromium on this machine takes in WebSocket messages of one size,
// with a page that does nothing with them: the bound under the viewer's
// frames per second (docs/performance.md).
//   node tests/viewer/socket-throughput.mjs [BYTES]   (default 2150400, a 640x480 frame)
import http from 'node:http';
import { createRequire } from 'node:module';
import { launch, webDir } from './browser.mjs';

const require = createRequire(`${webDir}/package.json`);
const { WebSocketServer } = require('ws');
const size = Number(process.argv[2] || 2150400);
const server = http.createServer((req, res) => res.end('<!doctype html><title>socket</title>'));
const wss = new WebSocketServer({ server });
const message = Buffer.alloc(size, 7);
wss.on('connection', (ws) => {
  // one message in flight at most, as the viewer's server sends
  const pump = () => {
    if (ws.readyState !== ws.OPEN) return;
    if (ws.bufferedAmount === 0) ws.send(message);
    setTimeout(pump, 1);
  };
  pump();
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const browser = await launch();
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/`);
const [perSecond, megabytes] = await page.evaluate(() => new Promise((resolve) => {
  const ws = new WebSocket(`ws://${location.host}/`);
  ws.binaryType = 'arraybuffer';
  let n = 0;
  let bytes = 0;
  let start = 0;
  ws.onmessage = (m) => {
    if (!start) start = performance.now();
    else { n += 1; bytes += m.data.byteLength; }
  };
  setTimeout(() => {
    const seconds = (performance.now() - start) / 1000;
    resolve([n / seconds, bytes / seconds / 1e6]);
  }, 5000);
}));
console.log(`${size} bytes a message: ${perSecond.toFixed(1)} messages/s, ${megabytes.toFixed(1)} MB/s`);
await browser.close();
wss.close();
server.close();
server.closeAllConnections();
