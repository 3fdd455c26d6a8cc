'use strict';
// The site the producers record (tests/data/producers/site/), served over
// HTTP/1.1 on 127.0.0.1:PORT with node's own modules only:
//   /                 index.html; sets the cookie c=3
//   /style.css ...    static files with ETag and Last-Modified, revalidated
//                     on every use (no-cache), 304 to a matching condition
//   /late.svg         held back 400 ms, so the page's load waits for its script
//   /old              302 to /data.json
//   /api/item         PUT echoes the body's length, HEAD answers headers only
//   /submit           the form's POST, echoed
//   /ws               a WebSocket that echoes one text message
// Usage: node serve-site.js SITE_DIR PORT
const http = require('http');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const [siteDir, port] = process.argv.slice(2);
const types = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'application/javascript' };
const modified = new Date('2026-01-02T03:04:05Z').toUTCString();
const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16"/></svg>';

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => resolve(Buffer.concat(parts)));
  });
}

function serveStatic(req, res, file, extra) {
  const body = fs.readFileSync(file);
  const etag = '"' + crypto.createHash('sha1').update(body).digest('hex').slice(0, 16) + '"';
  const headers = Object.assign({
    'Content-Type': types[path.extname(file)] || 'application/octet-stream',
    'ETag': etag, 'Last-Modified': modified, 'Cache-Control': 'no-cache',
  }, extra);
  if (req.headers['if-none-match'] === etag ||
      (!req.headers['if-none-match'] && req.headers['if-modified-since'] === modified)) {
    res.writeHead(304, headers);
    res.end();
    return;
  }
  res.writeHead(200, Object.assign(headers, { 'Content-Length': body.length }));
  res.end(req.method === 'HEAD' ? undefined : body);
}

const server = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://site');
  const body = await readBody(req);
  const p = url.pathname;
  if (p === '/') return serveStatic(req, res, path.join(siteDir, 'index.html'), { 'Set-Cookie': 'c=3; Path=/' });
  if (p === '/style.css' || p === '/app.js') return serveStatic(req, res, path.join(siteDir, p.slice(1)));
  if (p === '/late.svg') {
    return setTimeout(() => {
      res.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Content-Length': svg.length });
      res.end(svg);
    }, 400);
  }
  if (p === '/old') {
    res.writeHead(302, { 'Location': '/data.json', 'Content-Length': 0 });
    return res.end();
  }
  if (p === '/data.json') {
    const json = JSON.stringify({ moved: true });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': json.length });
    return res.end(json);
  }
  if (p === '/api/item' && (req.method === 'PUT' || req.method === 'HEAD')) {
    const json = JSON.stringify({ method: req.method, received: body.length });
    res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': json.length });
    return res.end(req.method === 'HEAD' ? undefined : json);
  }
  if (p === '/submit' && req.method === 'POST') {
    const html = '<!DOCTYPE html><title>sent</title><p>Received ' + body.length + ' bytes.</p>';
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Content-Length': Buffer.byteLength(html) });
    return res.end(html);
  }
  res.writeHead(404, { 'Content-Type': 'text/plain', 'Content-Length': 9 });
  res.end('not found');
});

// The smallest WebSocket that a browser accepts: the handshake, then one
// unmasked text frame back for the first frame received, then a close.
server.on('upgrade', (req, socket) => {
  const key = req.headers['sec-websocket-key'];
  if (new URL(req.url, 'http://site').pathname !== '/ws' || !key) return socket.destroy();
  const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
               'Sec-WebSocket-Accept: ' + accept + '\r\n\r\n');
  let buf = Buffer.alloc(0);
  socket.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    if (buf.length < 2) return;
    const opcode = buf[0] & 0x0f;
    const len = buf[1] & 0x7f;  // short frames only
    if (buf.length < 6 + len) return;
    const mask = buf.subarray(2, 6);
    const data = Buffer.from(buf.subarray(6, 6 + len).map((b, i) => b ^ mask[i % 4]));
    buf = buf.subarray(6 + len);
    if (opcode === 1) socket.write(Buffer.concat([Buffer.from([0x81, data.length]), data]));
    else if (opcode === 8) socket.end(Buffer.from([0x88, 0]));
  });
  socket.on('error', () => {});
});

server.listen(Number(port), '127.0.0.1', () => console.log('listening ' + port));
