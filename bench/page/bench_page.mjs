// Browser-page figures: the page's weight in bytes (no compression), the time from
// navigation to the first drawn library folder of 2000 albums (cover tiles and
// list), and the browser's main-thread time per minute while the page polls an
// idle server.
//
// Usage: node bench/page/bench_page.mjs [--seconds 30] [--url http://127.0.0.1:8484 --folder /music]
// Without --url the JSON API is the tests' fake (served through page.route), so the
// figures are the page's own; with --url they include a real server's replies.
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { launchBrowser, openPage, PAGE_FILE, ORIGIN, sleep } from '../../tests/page/support.mjs';
import { richFake } from '../../tests/page/fixtures.mjs';

const { values } = parseArgs({ options: { seconds: { type: 'string', default: '30' }, url: { type: 'string' }, folder: { type: 'string' } } });
const idleSeconds = Number(values.seconds);
const browser = await launchBrowser();

const bytes = fs.statSync(PAGE_FILE).size;
console.log(`page weight: ${bytes} bytes (${(bytes / 1024).toFixed(1)} KiB; goal below 150 KB)`);

// Time from the start of navigation until the folder's entries are in the document.
async function firstDraw(view, runs = 5) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    let context, page, folder, base;
    if (values.url) {
      context = await browser.newContext();
      base = values.url;
      folder = values.folder;
    } else {
      const made = richFake({ albums: 2000 });
      made.fake.status.queue = [];
      context = await browser.newContext();
      await made.fake.attach(context);
      base = ORIGIN;
      folder = made.root;
    }
    await context.addInitScript(v => localStorage.setItem('bibView', v), view);
    page = await context.newPage();
    await page.goto(`${base}/#bib=${encodeURIComponent(folder)}`);
    const selector = view === 'cover' ? '#bibl .tile' : '#bibl .list .ent';
    await page.waitForFunction(s => document.querySelectorAll(s).length >= 2000, selector, { polling: 'raf', timeout: 20000 });
    const drawn = await page.evaluate(() => new Promise(r => requestAnimationFrame(() => r(performance.now()))));
    times.push(drawn);
    await context.close();
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}
console.log(`first drawn library of 2000 albums, cover tiles: ${(await firstDraw('cover')).toFixed(0)} ms (median of 5; goal within 1 s)`);
console.log(`first drawn library of 2000 albums, list: ${(await firstDraw('list')).toFixed(0)} ms (median of 5)`);

// Main-thread task time of the renderer while the page only polls.
async function idleCpu(tab) {
  let page, context;
  if (values.url) {
    context = await browser.newContext();
    page = await context.newPage();
    await page.goto(`${values.url}/#${tab}`);
  } else {
    const { fake } = richFake();
    fake.status.current = null;
    fake.status.queue = fake.status.queue.filter(j => j.state === 'fertig');
    fake.status.kopie = null;
    ({ page, context } = await openPage(browser, fake, { hash: '#' + tab }));
  }
  await sleep(2000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map(m => [m.name, m.value]));
  const a = await metric();
  await sleep(idleSeconds * 1000);
  const b = await metric();
  await context.close();
  const perMinute = key => ((b[key] - a[key]) * 1000 * 60) / idleSeconds;
  return { task: perMinute('TaskDuration'), script: perMinute('ScriptDuration'), layout: perMinute('LayoutDuration') };
}
for (const tab of ['bib', 'queue']) {
  const c = await idleCpu(tab);
  console.log(`main thread per minute of idle polling, ${tab} tab open: ${c.task.toFixed(0)} ms of tasks ` +
    `(script ${c.script.toFixed(0)} ms, layout ${c.layout.toFixed(0)} ms; ${idleSeconds} s measured)`);
}
await browser.close();
