// Drives Debian's Chromium through the bank page: opens it, grants or refuses the page's
// loopback-network permission as a user does at the prompt, presses one button and prints
// what the page shows, one "name=value" line each.
//
//   node drive.js --page URL --page-port N --profile DIR [--map HOST]... [--grant ORIGIN]...
//                 [--deny ORIGIN]... [--click ID]... [--screenshot FILE] [--wait-ms N]
//                 [--chromium PATH] [--headless]
//
// Each button pressed (in order, each once the previous call has settled) gives lines
// "ID.FIELD=value": the page's fields, the page's whole visible text (page), the HTTP status
// of the server's answer as the browser saw it (serverHttp) and why the call failed, if it
// did (failed). A page without a "status" field has settled when its calls to the server
// have ended.
//
// --map resolves a test host name to 127.0.0.1; the page server's address (127.0.0.1 with
// --page-port) counts as public, so that the page's calls to 127.0.0.1 meet the browser's
// local-network checks as a bank site's do. Needs DISPLAY unless --headless.
'use strict';

const puppeteer = require('puppeteer-core');

const kStatusFields = ['status', 'err', 'versionText', 'signData', 'signCert', 'answer', 'text'];

function parseArgs(argv) {
  const o = { map: [], grant: [], deny: [], click: [], 'wait-ms': '20000', chromium: '/usr/bin/chromium' };
  for (let i = 0; i < argv.length; ++i) {
    const name = argv[i].replace(/^--/, '');
    if (name === 'headless') {
      o.headless = true;
    } else if (Array.isArray(o[name])) {
      o[name].push(argv[++i]);
    } else {
      o[name] = argv[++i];
    }
  }
  for (const required of ['page', 'page-port', 'profile']) {
    if (!o[required]) throw new Error(`--${required} is required`);
  }
  return o;
}

function chromiumArgs(o) {
  const args = [
    '--no-first-run',
    '--no-default-browser-check',
    '--password-store=basic',
    '--disable-background-networking',
    '--disable-component-update',
    `--ip-address-space-overrides=127.0.0.1:${o['page-port']}=public`,
    '--window-size=1000,900',
  ];
  if (o.map.length) args.push(`--host-resolver-rules=${o.map.map((h) => `MAP ${h} 127.0.0.1`).join(', ')}`);
  // Chromium's sandbox refuses to run as root.
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return args;
}

async function setLoopbackPermission(context, origins, state) {
  for (const origin of origins) {
    await context.setPermission(origin, { permission: { name: 'loopback-network' }, state });
  }
}

// The HTTP status of each answer from 127.0.0.1 and why each call failed, as the browser's
// network log tells it: a CORS refusal and a refused local-network permission look the same
// to the page.
async function watchServerCalls(page) {
  // CDP sends a response's raw-headers event on its own channel: it may come before the
  // request is announced or after it has failed, so statuses are kept for every request and
  // matched to the server's calls when they are taken.
  const statuses = new Map();
  const calls = new Set();
  const open = new Set();
  const failed = new Set();
  const failures = [];
  const cdp = await page.createCDPSession();
  cdp.on('Network.requestWillBeSent', (e) => {
    if (!e.request.url.startsWith('https://127.0.0.1:')) return;
    calls.add(e.requestId);
    open.add(e.requestId);
  });
  // A response refused by CORS reaches only the raw-headers event.
  cdp.on('Network.responseReceivedExtraInfo', (e) => statuses.set(e.requestId, e.statusCode));
  cdp.on('Network.responseReceived', (e) => statuses.set(e.requestId, e.response.status));
  cdp.on('Network.loadingFinished', (e) => open.delete(e.requestId));
  cdp.on('Network.loadingFailed', (e) => {
    if (!open.delete(e.requestId)) return;
    failures.push(e.corsErrorStatus?.corsError ?? e.errorText);
    failed.add(e.requestId);
  });
  await cdp.send('Network.enable');
  return {
    // What was seen since the last call, then forgotten; the page may learn its result a
    // moment before the browser reports the request finished, and a failed request's status
    // a moment after.
    async take() {
      const waiting = () => open.size > 0 || [...failed].some((id) => !statuses.has(id));
      for (let i = 0; i < 60 && waiting(); ++i) await new Promise((r) => setTimeout(r, 50));
      const seen = {
        statuses: [...calls].filter((id) => statuses.has(id)).map((id) => statuses.get(id)),
        failures: failures.splice(0),
      };
      for (const set of [statuses, calls, failed]) set.clear();
      return seen;
    },
  };
}

async function readPage(page) {
  return page.evaluate((ids) => {
    const out = { page: document.body ? document.body.innerText : '' };
    for (const id of ids) {
      // A page of a developer's own may hold only some of these fields.
      const element = document.getElementById(id);
      if (!element) out[id] = '';
      else out[id] = element instanceof HTMLTextAreaElement ? element.value : element.textContent;
    }
    return out;
  }, kStatusFields);
}

async function press(page, button, network, waitMs) {
  await page.click(`#${button}`);
  const settled = await page
    .waitForFunction(
      () => {
        const status = document.getElementById('status');
        return !status || !/^(idle|calling)/.test(status.textContent);
      },
      { timeout: waitMs },
    )
    .then(() => true, () => false);
  const seen = await network.take();
  const shown = await readPage(page);
  const lines = ['page', ...kStatusFields].map((id) => `${id}=${shown[id].replace(/\s+/g, ' ')}`);
  lines.push(`serverHttp=${seen.statuses.join(',')}`, `failed=${seen.failures.join(',')}`);
  if (!settled) lines.push('timeout=1');
  return lines.map((line) => `${button}.${line}`);
}

async function main() {
  const o = parseArgs(process.argv.slice(2));
  const browser = await puppeteer.launch({
    executablePath: o.chromium,
    headless: o.headless ? true : false,
    userDataDir: o.profile,
    args: chromiumArgs(o),
    defaultViewport: null,
  });
  const lines = [];
  try {
    const context = browser.defaultBrowserContext();
    await setLoopbackPermission(context, o.grant, 'granted');
    await setLoopbackPermission(context, o.deny, 'denied');
    const [page] = await browser.pages();
    const network = await watchServerCalls(page);
    await page.goto(o.page, { waitUntil: 'load' });
    for (const button of o.click) lines.push(...(await press(page, button, network, Number(o['wait-ms']))));
    if (o.screenshot) await page.screenshot({ path: o.screenshot });
  } finally {
    await browser.close();
  }
  console.log(lines.join('\n'));
}

main().catch((e) => {
  console.error(`drive: ${e.stack || e.message}`);
  process.exit(1);
});
