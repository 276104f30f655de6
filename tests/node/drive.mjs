// Drives the browser behind a DevTools endpoint with stock clients, exactly as
// a user would point them at `kiv-client connect`:
//   node drive.mjs --endpoint http://127.0.0.1:9222 --out DIR [--client playwright|puppeteer|both]
// Serves a local page, opens it, reads its title, evaluates a script, takes a
// screenshot large enough to span many tunnel frames, and closes the page.
// Prints one line per step; exits non-zero on the first failure, and also when
// a step makes no progress for longer than its timeout (a watchdog names it),
// so that a stuck connection fails the run instead of holding it open.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}
const endpoint = arg('endpoint', 'http://127.0.0.1:9222');
const outDir = arg('out', '.');
const which = arg('client', 'both');
const timeout = Number(arg('timeout-ms', '60000'));

const relay = arg('relay', '');

// The step in progress, for the watchdog. Every step is bounded by `timeout`
// in the client libraries already; the watchdog also covers what they leave
// unbounded and the open handles that would keep node running after an error.
let current = 'starting';
let since = Date.now();
function step(what) {
  current = what;
  since = Date.now();
}
const watchdog = setInterval(() => {
  const stalled = Date.now() - since;
  if (stalled > timeout + 15_000) {
    console.error(`error: no progress for ${Math.round(stalled / 1000)} s while ${current}`);
    process.exit(1);
  }
}, 1000);
watchdog.unref();

// The page says where it is and how the request got there: the browser that
// loaded it (the host's), and the path from the tool through kiv. Its picture
// is a fractal the host's browser computes, with a fine grain so that the
// screenshot stays several megabytes and spans many tunnel frames.
function page(userAgent) {
  const escape = (t) => String(t).replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
  const hops = [
    'your tool (Playwright, Puppeteer) on the client machine',
    `kiv-client connect, serving ${endpoint}`,
    relay ? `the relay at ${relay} (sees only encrypted messages)` : 'the relay (sees only encrypted messages)',
    'kiv-host on the host machine',
    'the host browser, which loaded this page',
  ];
  return `<!doctype html><html><head><title>kiv demo page</title>
<style>body{margin:0;font:16px sans-serif} .info{padding:8px 16px} li{margin:2px 0}</style></head>
<body><div class="info"><h1 id="greeting">Hello through kiv</h1>
<p>Browser: <b id="browser">${escape(userAgent)}</b></p>
<p>The request took this path:</p><ol id="path">${hops.map((h) => `<li>${escape(h)}</li>`).join('')}</ol>
<p id="rendered"></p></div>
<canvas id="picture" width="1600" height="1200"></canvas>
<script>
const w = 1600, h = 1200, c = document.getElementById('picture').getContext('2d');
const img = c.createImageData(w, h);
let s = 12345;
const started = performance.now();
for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) {
  const cr = -0.77568 + (x - w / 2) * 0.00001, ci = 0.13646 + (y - h / 2) * 0.00001;
  let zr = 0, zi = 0, n = 0;
  for (; n < 100 && zr * zr + zi * zi < 4; n++) { const t = zr * zr - zi * zi + cr; zi = 2 * zr * zi + ci; zr = t; }
  const k = (y * w + x) * 4, v = n === 100 ? 0 : n / 100;
  s = (Math.imul(s, 1103515245) + 12345) >>> 0;
  const grain = (s >>> 27) - 16;
  img.data[k] = 255 * Math.sqrt(v) + grain; img.data[k + 1] = 255 * v * v + grain;
  img.data[k + 2] = 128 + 127 * Math.sin(v * 12) + grain; img.data[k + 3] = 255;
}
c.putImageData(img, 0, 0);
document.getElementById('rendered').textContent =
  'The picture below was computed by this browser in ' + Math.round(performance.now() - started) + ' ms.';
</script></body></html>`;
}

function startServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(page(req.headers['user-agent'] ?? 'unknown'));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

async function withPlaywright(url) {
  const { chromium } = await import('playwright-core');
  step('playwright: connecting');
  const browser = await chromium.connectOverCDP(endpoint, { timeout });
  console.log(`playwright: connected (${browser.version()})`);
  step('playwright: opening a page');
  const context = browser.contexts()[0] ?? (await browser.newContext());
  const p = await context.newPage();
  await p.setViewportSize({ width: 1600, height: 1300 });
  step('playwright: loading the page');
  await p.goto(url, { timeout });
  const title = await p.title();
  check(title === 'kiv demo page', `title is "${title}"`);
  console.log(`playwright: page title "${title}"`);
  step('playwright: evaluating a script');
  const shown = await p.evaluate(() => ({
    browser: document.getElementById('browser').textContent,
    hops: document.querySelectorAll('#path li').length,
    own: navigator.userAgent,
  }));
  check(shown.browser === shown.own, `page shows browser "${shown.browser}"`);
  check(shown.hops === 5, `page shows ${shown.hops} hops`);
  console.log(`playwright: the page was loaded by ${shown.browser}`);
  step('playwright: taking a screenshot');
  const file = path.join(outDir, 'screenshot-playwright.png');
  const png = await p.screenshot({ path: file, fullPage: true, timeout });
  check(png.length > 1_000_000, `screenshot of ${png.length} bytes`);
  console.log(`playwright: screenshot ${file} (${png.length} bytes)`);
  step('playwright: closing');
  await p.close();
  await browser.close();
}

async function withPuppeteer(url) {
  const puppeteer = (await import('puppeteer-core')).default;
  step('puppeteer: connecting');
  const browser = await puppeteer.connect({ browserURL: endpoint, protocolTimeout: timeout });
  console.log(`puppeteer: connected (${await browser.version()})`);
  step('puppeteer: opening a page');
  const p = await browser.newPage();
  await p.setViewport({ width: 1600, height: 1300 });
  step('puppeteer: loading the page');
  await p.goto(url, { timeout });
  const title = await p.title();
  check(title === 'kiv demo page', `title is "${title}"`);
  console.log(`puppeteer: page title "${title}"`);
  const text = await p.$eval('#greeting', (el) => el.textContent);
  check(text === 'Hello through kiv', `greeting "${text}"`);
  step('puppeteer: taking a screenshot');
  const file = path.join(outDir, 'screenshot-puppeteer.png');
  const png = await p.screenshot({ path: file, fullPage: true });
  check(png.length > 1_000_000, `screenshot of ${png.length} bytes`);
  console.log(`puppeteer: screenshot ${file} (${png.length} bytes)`);
  step('puppeteer: closing');
  await p.close();
  await browser.disconnect();
}

const server = await startServer();
const url = `http://127.0.0.1:${server.address().port}/`;
fs.mkdirSync(outDir, { recursive: true });
try {
  if (which === 'playwright' || which === 'both') await withPlaywright(url);
  if (which === 'puppeteer' || which === 'both') await withPuppeteer(url);
  console.log('all steps passed');
} catch (e) {
  console.error(`error: ${e.message}`);
  process.exitCode = 1;
} finally {
  server.close();
}
// A connection left open after a failure must not keep the run alive.
process.exit(process.exitCode ?? 0);
