// Helpers of the request interop tests: a recording server that keeps what a client sends, the
// C++ driver that has oru's own client send the same conversation, and the structure of a JSON
// body (members, item order and value types, not the values themselves).
import http from 'node:http';
import { execFile } from 'node:child_process';
import { join } from 'node:path';

// Starts a server on 127.0.0.1 that records each request and answers with answer(req) or 400.
export async function recordingServer(answer = () => null) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://x');
      const record = { method: req.method, path: decodeURIComponent(url.pathname), query: url.search, headers: req.headers, body };
      requests.push(record);
      const reply = answer(record);
      if (reply) {
        res.writeHead(reply.status ?? 200, reply.headers ?? { 'content-type': 'application/json' });
        res.end(reply.body ?? '');
        return;
      }
      res.writeHead(400, { 'content-type': 'application/json' });
      res.end('{"error":{"message":"recorded"}}');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return { url, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// Runs the fake's driver mode: oru's client sends the test conversation to the fake, and the
// driver prints that request as JSON (path, query, headers, body).
export function oruRequest(fakeName) {
  const bin = join(process.env.ORU_FAKE_BIN_DIR ?? '', `oru_interop_${fakeName}`);
  return new Promise((resolve, reject) => {
    execFile(bin, ['request'], { timeout: 30_000 }, (err, stdout, stderr) => {
      if (err) {
        reject(new Error(`${bin} request: ${err.message}\n${stderr}`));
        return;
      }
      resolve(JSON.parse(stdout));
    });
  });
}

// The structure of a JSON value: objects by their members (in sorted order), arrays item by item,
// other values by their type.
export function shape(v) {
  if (Array.isArray(v)) return v.map(shape);
  if (v !== null && typeof v === 'object') {
    return Object.fromEntries(Object.keys(v).sort().map((k) => [k, shape(v[k])]));
  }
  return v === null ? 'null' : typeof v;
}

// A small PNG (1x1, red), the image of every conversation.
export const PNG_BASE64 =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==';
