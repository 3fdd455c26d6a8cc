'use strict';
// Records the producers site with Debian's chromium driven by playwright-core,
// one archive per job:
//   node record-chromium.js CHROMIUM SPKI PROXY_PORT JOB...
// where JOB is KIND,BASE_URL,OUT_FILE and KIND is
//   embed | attach | omit | minimal   Playwright's recordHar in that content
//                                     mode (minimal: mode "minimal", content
//                                     "omit")
//   cdp      chrome-har fed with the DevTools-protocol events of the page
//   proxy    no recording here: the browser goes through the proxy on
//            127.0.0.1:PROXY_PORT, which records
const { chromium } = require('playwright-core');
const fs = require('fs');

const [executablePath, spki, proxyPort, ...jobs] = process.argv.slice(2);

// The visit every producer records: the page with its script's requests
// (cookie set, then sent back; redirect; PUT; HEAD; WebSocket), a reload that
// revalidates what the first load cached, and the form posted.
async function visit(page, base) {
  await page.goto(base + '/', { waitUntil: 'load' });
  await page.waitForSelector('html[data-done="true"]', { timeout: 10000 });
  await page.reload({ waitUntil: 'load' });
  await page.waitForSelector('html[data-done="true"]', { timeout: 10000 });
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
  await page.waitForTimeout(300);
}

const cdpEvents = [
  'Page.loadEventFired', 'Page.domContentEventFired', 'Page.frameStartedLoading', 'Page.frameAttached',
  'Page.frameScheduledNavigation', 'Page.frameRequestedNavigation', 'Page.navigatedWithinDocument',
  'Network.requestWillBeSent', 'Network.requestServedFromCache', 'Network.dataReceived',
  'Network.responseReceived', 'Network.resourceChangedPriority', 'Network.loadingFinished',
  'Network.loadingFailed', 'Network.requestWillBeSentExtraInfo', 'Network.responseReceivedExtraInfo',
];

async function record(kind, base, out) {
  const asRoot = process.getuid && process.getuid() === 0;
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--ignore-certificate-errors-spki-list=' + spki,
  ];
  if (kind === 'proxy') {
    // Loopback goes direct unless the bypass list says otherwise.
    args.push('--proxy-server=http://127.0.0.1:' + proxyPort, '--proxy-bypass-list=<-loopback>');
  }
  const browser = await chromium.launch({ executablePath, headless: true, chromiumSandbox: !asRoot, args });
  try {
    const options = {};
    if (['embed', 'attach', 'omit'].includes(kind)) options.recordHar = { path: out, mode: 'full', content: kind };
    if (kind === 'minimal') options.recordHar = { path: out, mode: 'minimal', content: 'omit' };
    const context = await browser.newContext(options);
    const page = await context.newPage();
    const messages = [];
    if (kind === 'cdp') {
      const session = await context.newCDPSession(page);
      for (const method of cdpEvents) session.on(method, (params) => messages.push({ method, params }));
      await session.send('Page.enable');
      await session.send('Network.enable');
    }
    await visit(page, base);
    await context.close();
    if (kind === 'cdp') {
      const { harFromMessages } = require('chrome-har');
      const har = harFromMessages(messages, { includeTextFromResponseBody: false });
      fs.writeFileSync(out, JSON.stringify(har, null, 2) + '\n');
    }
  } finally {
    await browser.close();
  }
  if (kind !== 'proxy') {
    const har = JSON.parse(fs.readFileSync(out, 'utf8'));
    console.error('record-producers: ' + kind + ' wrote ' + har.log.entries.length + ' entries to ' + out);
  }
}

(async () => {
  for (const job of jobs) {
    const [kind, base, out] = job.split(',');
    await record(kind, base, out);
  }
})().catch((err) => {
  console.error('record-producers: ' + (err && err.stack || err));
  process.exit(1);
});
