'use strict';
// Drives firefox-esr (started by the caller with -devtools and a profile
// whose preferences turn on the network monitor's automatic HAR export) over
// WebDriver BiDi through the visit every producer records.  The toolbox
// writes one archive per top-level page load into its export directory.
//   node record-firefox.js BIDI_PORT BASE_URL
const WebSocket = require('ws');

const [port, base] = process.argv.slice(2);

function connect() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket('ws://127.0.0.1:' + port + '/session');
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });
}

async function main() {
  let ws;
  for (let i = 0; ; ++i) {
    try { ws = await connect(); break; } catch (err) {
      if (i > 100) throw err;
      await new Promise((r) => setTimeout(r, 200));
    }
  }
  let next = 1;
  const waiting = new Map();
  ws.on('message', (data) => {
    const msg = JSON.parse(data);
    if (msg.id && waiting.has(msg.id)) {
      const { resolve, reject } = waiting.get(msg.id);
      waiting.delete(msg.id);
      if (msg.type === 'error') reject(new Error(msg.error + ': ' + msg.message));
      else resolve(msg.result);
    }
  });
  const send = (method, params) => new Promise((resolve, reject) => {
    const id = next++;
    waiting.set(id, { resolve, reject });
    ws.send(JSON.stringify({ id, method, params }));
  });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  await send('session.new', { capabilities: { alwaysMatch: { acceptInsecureCerts: true } } });
  const tree = await send('browsingContext.getTree', {});
  const context = tree.contexts[0].context;
  const done = () => send('script.evaluate', {
    expression: `new Promise((resolve) => { const t = setInterval(() => {
        if (document.documentElement.getAttribute('data-done') === 'true') { clearInterval(t); resolve(true); }
      }, 50); })`,
    target: { context }, awaitPromise: true,
  });
  await send('browsingContext.navigate', { context, url: base + '/', wait: 'complete' });
  await done();
  // The export of a load is written a while after it completes.
  await sleep(2500);
  await send('browsingContext.reload', { context, wait: 'complete' });
  await done();
  await sleep(2500);
  await send('script.evaluate', { expression: 'document.forms[0].submit()', target: { context }, awaitPromise: false });
  await sleep(3500);
  try { await send('browser.close', {}); } catch (err) { /* the connection ends with the browser */ }
  ws.close();
}

main().catch((err) => {
  console.error('record-producers: firefox: ' + (err && err.stack || err));
  process.exit(1);
});
