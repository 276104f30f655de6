// Drives the browser behind a DevTools endpoint with stock clients, exactly as
// a user would point them at `kiv-client connect`:
//   node drive.mjs --endpoint http://127.0.0.1:9222 --out DIR [--client playwright|puppeteer|both]
// Serves a local page, opens it, reads its title, evaluates a script, takes a
// screenshot large enough to span many tunnel frames, and closes the page.
// Prints one line per step; exits non-zero on the first failure.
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

// Random pixels do not compress, so the screenshot is several megabytes.
const page = `<!doctype html><html><head><title>kiv demo page</title></head>
<body style="margin:0"><h1 id="greeting">Hello through kiv</h1>
<canvas id="noise" width="1600" height="1200"></canvas>
<script>
const c = document.getElementById('noise').getContext('2d');
const img = c.createImageData(1600, 1200);
let s = 12345;
for (let i = 0; i < img.data.length; i++) { s = (Math.imul(s, 1103515245) + 12345) >>> 0; img.data[i] = i % 4 === 3 ? 255 : s >>> 24; }
c.putImageData(img, 0, 0);
</script></body></html>`;

function startServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(page);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
}

async function withPlaywright(url) {
  const { chromium } = await import('playwright-core');
  const browser = await chromium.connectOverCDP(endpoint, { timeout });
  console.log(`playwright: connected (${browser.version()})`);
  const context = browser.contexts()[0] ?? (await browser.newContext());
  const p = await context.newPage();
  await p.setViewportSize({ width: 1600, height: 1300 });
  await p.goto(url, { timeout });
  const title = await p.title();
  check(title === 'kiv demo page', `title is "${title}"`);
  console.log(`playwright: page title "${title}"`);
  const sum = await p.evaluate(() => [1, 2, 3, 4].reduce((a, b) => a + b, 0));
  check(sum === 10, `evaluate gave ${sum}`);
  const file = path.join(outDir, 'screenshot-playwright.png');
  const png = await p.screenshot({ path: file, fullPage: true, timeout });
  check(png.length > 1_000_000, `screenshot of ${png.length} bytes`);
  console.log(`playwright: screenshot ${file} (${png.length} bytes)`);
  await p.close();
  await browser.close();
}

async function withPuppeteer(url) {
  const puppeteer = (await import('puppeteer-core')).default;
  const browser = await puppeteer.connect({ browserURL: endpoint, protocolTimeout: timeout });
  console.log(`puppeteer: connected (${await browser.version()})`);
  const p = await browser.newPage();
  await p.setViewport({ width: 1600, height: 1300 });
  await p.goto(url, { timeout });
  const title = await p.title();
  check(title === 'kiv demo page', `title is "${title}"`);
  console.log(`puppeteer: page title "${title}"`);
  const text = await p.$eval('#greeting', (el) => el.textContent);
  check(text === 'Hello through kiv', `greeting "${text}"`);
  const file = path.join(outDir, 'screenshot-puppeteer.png');
  const png = await p.screenshot({ path: file, fullPage: true });
  check(png.length > 1_000_000, `screenshot of ${png.length} bytes`);
  console.log(`puppeteer: screenshot ${file} (${png.length} bytes)`);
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
