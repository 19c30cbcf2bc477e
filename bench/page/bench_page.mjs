// Browser-page figures: the page's weight in bytes (no compression), the time from
// navigation to the first drawn library folder of 2000 albums (cover tiles and
// list), the browser's main-thread time per minute while the page polls an
// idle server, and the queue tab with 2000 jobs: main-thread time of a poll that
// changes nothing and of one that moves one job, and of a full drawing of the tab.
//
// Usage: node bench/page/bench_page.mjs [--seconds 30] [--server path/to/tessarine-server | --fake] [--queue-only]
//        [--page path/to/index.html]
// By default the figures come from a real tessarine-server (the release build), started
// on 127.0.0.1 with the test library of tests/data/make_page_library.sh plus a folder
// of 2000 album folders that each hold a cover, and with three finished jobs in its
// queue. With --fake the JSON API is the tests' fake (served through page.route), so
// the figures are the page's own. The queue of 2000 jobs is always the fake's (a real
// server would need 2000 tracks); --queue-only measures just that. --page has the fake
// serve another page file (an older one, to compare before and after in one run).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchBrowser, startServer, testLibrary, scratchDir, until, job, PAGE_FILE, ORIGIN, ROOT, sleep } from '../../tests/page/support.mjs';
import { richFake } from '../../tests/page/fixtures.mjs';

const { values } = parseArgs({
  options: {
    seconds: { type: 'string', default: '30' },
    server: { type: 'string', default: path.join(ROOT, 'build/release/src/server/tessarine-server') },
    fake: { type: 'boolean', default: false },
    'queue-only': { type: 'boolean', default: false },
    page: { type: 'string' }
  }
});
const idleSeconds = Number(values.seconds);
const ALBUMS = 2000;

// The real server with a folder of 2000 albums; null with --fake.
async function realServer() {
  if (values.fake) return null;
  const lib = testLibrary();
  const many = path.join(lib.root, 'Alben');
  const cover = path.join(lib.album('Anna Berg – Morgenlicht'), 'cover.jpg');
  for (let i = 1; i <= ALBUMS; i++) {
    const dir = path.join(many, `Album ${String(i).padStart(4, '0')}`);
    fs.mkdirSync(dir, { recursive: true });
    fs.linkSync(cover, path.join(dir, 'cover.jpg'));
  }
  const server = await startServer({ program: values.server, args: ['-l', many, '-l', lib.musik, '-o', scratchDir('tessarine-bench-out-')] });
  await server.json('/api/queue', { paths: [lib.album('Anna Berg – Morgenlicht')] });
  await until(async () => (await server.json('/api/status')).queue.every(j => j.state === 'fertig'), 'three finished jobs', 30000);
  return { server, folder: many };
}

const JOBS = 2000;
const pageFile = values.page ?? PAGE_FILE;
const fakePage = fs.readFileSync(pageFile, 'utf8');
const browser = await launchBrowser();

// The queue tab with JOBS jobs (999 finished, one running, the rest waiting) against
// the fake API: main-thread task time per poll while the status stays the same, and
// while each poll moves the running job's fraction; then the time of a full drawing
// of the tab (switching to it from the library), to the end of its layout, to the
// next frame, and until every card is in. Median of 5 drawings.
async function bigQueue() {
  const { fake } = richFake();
  fake.page = fakePage;
  fake.status.kopie = null;
  fake.status.queue = Array.from({ length: JOBS }, (_, i) => {
    const id = i + 1;
    const state = id < 1000 ? 'fertig' : id === 1000 ? 'laeuft' : 'wartet';
    return job(id, state, { title: `Track ${id}`, album: `Album ${Math.ceil(id / 10)}`, path: `/srv/musik/Album ${Math.ceil(id / 10)}/${id} Track.flac`,
      message: state === 'fertig' ? '301 s gerechnet · -0.4 dB' : '' });
  });
  fake.status.current = { eta: 100, fraction: 0.5, stage: 'Modulator' };
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  await fake.attach(context);
  const page = await context.newPage();
  await page.goto(`${ORIGIN}/#queue`);
  await page.waitForFunction(n => document.querySelectorAll('#p-queue .job').length === n, JOBS, { timeout: 120000 });
  await sleep(3000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const taskMs = async () => (await cdp.send('Performance.getMetrics')).metrics.find(m => m.name === 'TaskDuration').value * 1000;
  const polls = () => fake.calls('GET', '/api/status').length;
  const perPoll = async () => {
    const [t0, p0] = [await taskMs(), polls()];
    await sleep(Math.min(idleSeconds, 20) * 1000);
    const [t1, p1] = [await taskMs(), polls()];
    return { ms: (t1 - t0) / Math.max(1, p1 - p0), polls: p1 - p0 };
  };
  const idle = await perPoll();
  let fraction = 0.5;
  fake.on('GET', '/api/status', (req, f) => { fraction = Math.min(1, fraction + 0.001); f.status.current = { ...f.status.current, fraction }; return f.status; });
  const moving = await perPoll();
  const draws = [];
  for (let i = 0; i < 5; i++) {
    await page.evaluate(() => showTab('bib'));
    await sleep(300);
    draws.push(await page.evaluate(n => new Promise(resolve => {
      const t0 = performance.now();
      showTab('queue');
      document.body.getBoundingClientRect();
      const laid = performance.now() - t0;
      requestAnimationFrame(() => setTimeout(() => {
        const frame = performance.now() - t0;
        // A page may draw a long list in slices: when the last card is in.
        const all = () => (document.querySelectorAll('#p-queue .job').length >= n ? resolve({ laid, frame, all: performance.now() - t0 }) : setTimeout(all, 5));
        all();
      }));
    }), JOBS));
  }
  await context.close();
  const median = key => draws.map(d => d[key]).sort((a, b) => a - b)[2];
  console.log(`queue of ${JOBS} jobs, main thread per poll: ${idle.ms.toFixed(1)} ms when nothing changes (goal at most 5 ms), ` +
    `${moving.ms.toFixed(1)} ms when the running job moves (${idle.polls} and ${moving.polls} polls)`);
  console.log(`queue of ${JOBS} jobs, full drawing of the tab: ${median('laid').toFixed(0)} ms to its layout, ` +
    `${median('frame').toFixed(0)} ms to the next frame (median of 5; goal at most 200 ms), all ${JOBS} cards in after ${median('all').toFixed(0)} ms`);
}
if (values['queue-only']) {
  console.log(`page ${pageFile}`);
  await bigQueue();
  await browser.close();
  process.exit(0);
}

const real = await realServer();
console.log(real ? `real server: ${values.server}` : `fake API (page.route), page ${pageFile}`);

const bytes = real ? Buffer.byteLength(await (await fetch(real.server.url + '/')).text()) : Buffer.byteLength(fakePage);
console.log(`page weight: ${bytes} bytes (${(bytes / 1024).toFixed(1)} KiB; goal below 150 KB)`);

if (real) {
  const times = [];
  let size = 0;
  for (let i = 0; i < 20; i++) {
    const t0 = performance.now();
    size = (await (await fetch(`${real.server.url}/api/browse?path=${encodeURIComponent(real.folder)}`)).text()).length;
    times.push(performance.now() - t0);
  }
  times.sort((a, b) => a - b);
  console.log(`GET /api/browse of the ${ALBUMS} albums: ${size} bytes, median ${times[10].toFixed(1)} ms (20 requests)`);
}

// Time from the start of navigation until the folder's entries are in the document.
async function firstDraw(view, runs = 5) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    let context, folder, base;
    if (real) {
      context = await browser.newContext();
      base = real.server.url;
      folder = real.folder;
    } else {
      const made = richFake({ albums: ALBUMS });
      made.fake.page = fakePage;
      made.fake.status.queue = [];
      context = await browser.newContext();
      await made.fake.attach(context);
      base = ORIGIN;
      folder = made.root;
    }
    await context.addInitScript(v => localStorage.setItem('bibView', v), view);
    const page = await context.newPage();
    await page.goto(`${base}/#bib=${encodeURIComponent(folder)}`);
    const selector = view === 'cover' ? '#bibl .tile' : '#bibl .list .ent';
    await page.waitForFunction(([s, n]) => document.querySelectorAll(s).length >= n, [selector, ALBUMS], { polling: 'raf', timeout: 20000 });
    const drawn = await page.evaluate(() => new Promise(r => requestAnimationFrame(() => r(performance.now()))));
    times.push(drawn);
    await context.close();
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}
console.log(`first drawn library of ${ALBUMS} albums, cover tiles: ${(await firstDraw('cover')).toFixed(0)} ms (median of 5; goal within 1 s)`);
console.log(`first drawn library of ${ALBUMS} albums, list: ${(await firstDraw('list')).toFixed(0)} ms (median of 5)`);

// CPU time (user + system, ms) of the processes below `root` in the process tree,
// the process `apart` and its own descendants left out.
const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
function processes() {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const fields = fs.readFileSync(`/proc/${name}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
      all.set(Number(name), { parent: Number(fields[1]), ms: (Number(fields[11]) + Number(fields[12])) * TICK_MS });
    } catch { /* ended meanwhile */ }
  }
  return all;
}
function treeCpuMs(root, apart = 0) {
  const all = processes();
  const inside = pid => { for (let p = pid; p > 1; p = all.get(p)?.parent ?? 0) { if (p === apart) return false; if (p === root) return true; } return false; };
  let ms = 0;
  for (const [pid, { ms: own }] of all) if (pid !== root && inside(pid)) ms += own;
  return ms;
}

// Main-thread task time of the renderer while the page only polls (animations and
// transitions on, as in a browser that does not ask for reduced motion), and the CPU
// time of all the browser's processes and of the server meanwhile.
async function idleCpu(tab) {
  const context = await browser.newContext();
  let base = ORIGIN;
  if (real) {
    base = real.server.url;
  } else {
    const { fake } = richFake();
    fake.page = fakePage;
    fake.status.current = null;
    fake.status.queue = fake.status.queue.filter(j => j.state === 'fertig');
    fake.status.kopie = null;
    await fake.attach(context);
  }
  const page = await context.newPage();
  await page.goto(`${base}/#${tab}`);
  await sleep(2000);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map(m => [m.name, m.value]));
  const serverPid = real ? real.server.pid : 0;
  const serverMs = () => processes().get(serverPid)?.ms ?? 0;
  const a = await metric();
  const browserA = treeCpuMs(process.pid, serverPid), serverA = serverMs();
  await sleep(idleSeconds * 1000);
  const b = await metric();
  const browserB = treeCpuMs(process.pid, serverPid), serverB = serverMs();
  await context.close();
  const perMinute = ms => (ms * 60) / idleSeconds;
  const metricPerMinute = key => perMinute((b[key] - a[key]) * 1000);
  return {
    task: metricPerMinute('TaskDuration'), script: metricPerMinute('ScriptDuration'), layout: metricPerMinute('LayoutDuration'),
    browser: perMinute(browserB - browserA), server: perMinute(serverB - serverA)
  };
}
{
  // The same browser with a blank page: what chromium itself costs.
  const context = await browser.newContext();
  await (await context.newPage()).goto('about:blank');
  await sleep(2000);
  const a = treeCpuMs(process.pid, real ? real.server.pid : 0);
  await sleep(idleSeconds * 1000);
  const b = treeCpuMs(process.pid, real ? real.server.pid : 0);
  await context.close();
  console.log(`CPU per minute of all browser processes with a blank page: ${((b - a) * 60 / idleSeconds).toFixed(0)} ms`);
}
await bigQueue();
for (const tab of ['bib', 'queue']) {
  const c = await idleCpu(tab);
  console.log(`main thread per minute of idle polling, ${tab} tab open: ${c.task.toFixed(0)} ms of tasks ` +
    `(script ${c.script.toFixed(0)} ms, layout ${c.layout.toFixed(0)} ms; ${idleSeconds} s measured)`);
  console.log(`  CPU per minute meanwhile: all browser processes ${c.browser.toFixed(0)} ms` +
    (real ? `, tessarine-server ${c.server.toFixed(0)} ms` : ''));
}
await browser.close();
await real?.server.stop();
