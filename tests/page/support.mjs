// Test support for the browser page: Debian's chromium driven by playwright-core,
// a scriptable fake of the JSON API served through page.route, the tagged test
// library, and a starter for the real tessarine-server on 127.0.0.1.
import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const PAGE_FILE = path.join(ROOT, 'src/server/page/index.html');
export const SHOTS = path.join(ROOT, 'build/page-screens');
export const ORIGIN = 'http://tessarine.test';
export const pageText = () => fs.readFileSync(PAGE_FILE, 'utf8');

// Every launch gets its own temporary profile (playwright creates and removes it).
// `extraArgs` are further Chromium switches.
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', ...extraArgs]
  });
}

export const sleep = ms => new Promise(r => setTimeout(r, ms));

// Waits until fn() returns a truthy value (polled every 25 ms) and returns it.
export async function until(fn, what = 'condition', timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(25);
  }
}

export function defaultSettings() {
  return {
    bits: 24, dither: true, dsd: 128, dsd_hinf: 1.45, dsd_order: 7, family: 'auto', filter: 'nyquist', format: 'dsf',
    gain: 'auto', gapless: false, noise_shaping: true, target: '8fs'
  };
}

export function defaultStatus() {
  return {
    archiv: false, can_quit: false, current: null, disk: { free: 9.1e9, total: 16e9, used: 6.9e9 }, host: 'musikpc',
    kopie: null, lang: 'de', lang_set: true, log: [], output: '/mnt/ram', queue: [], quiet: false, setup_needed: false,
    ui: '00112233445566aa'
  };
}

export function job(id, state, extra = {}) {
  return {
    album: 'Kind of Blue', artist: 'Miles Davis', elapsed: 0, id, message: '', path: `/music/Miles Davis/Kind of Blue/0${id} Track.flac`,
    seconds: 300 + id, state, target: 'DSD128', title: 'Track ' + id, ...extra
  };
}

function coverSvg(seed) {
  let hash = 0;
  for (const c of seed) hash = (hash * 31 + c.charCodeAt(0)) % 360;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="120" height="120"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1">` +
    `<stop offset="0" stop-color="hsl(${hash},55%,45%)"/><stop offset="1" stop-color="hsl(${(hash + 60) % 360},60%,25%)"/></linearGradient></defs>` +
    `<rect width="120" height="120" fill="url(#g)"/><circle cx="60" cy="60" r="34" fill="none" stroke="rgba(255,255,255,.35)" stroke-width="6"/></svg>`;
}

// A fake of the server's JSON API. Replies come from `state` and can be replaced per
// route through `on(method, path, fn)`; every request is recorded in `requests`.
export class FakeApi {
  constructor() {
    this.status = defaultStatus();
    this.settings = defaultSettings();
    this.browse = { '': { dirs: [{ name: '/music', path: '/music' }], parent: null, path: '', tracks: [] } };
    this.searchHits = [];
    this.output = { disk: { free: 9.1e9, total: 16e9, used: 6.9e9 }, items: [] };
    this.archive = { disk: { free: 2e12, total: 4e12, used: 2e12 }, items: [] };
    this.setup = {
      archive: { auto: false, disk: null, ok: false, path: '' }, config: '/etc/tessarine/tessarine-einrichtung.json',
      libraries: [{ ok: true, path: '/music' }], output: { disk: { free: 9.1e9, total: 16e9, used: 6.9e9 }, ok: true, path: '/mnt/ram' }
    };
    this.ramdisk = { disks: [{ path: '/dev/shm', size: 16.8e9 }], job: null, letters: [], max_gb: 28, platform: 'linux', ram_free: 20e9, ram_total: 34e9, suggest_gb: 16, tool: false };
    this.dirs = { '': { dirs: [{ name: '/', path: '/' }, { name: 'Benutzerordner', path: '/root' }, { name: '/mnt', path: '/mnt' }], network: false, parent: null, path: '' } };
    this.covers = true;
    this.requests = [];
    this.handlers = new Map();
    this.page = null; // page text served at "/" and "/index.html"; read afresh when null
    this.pageLoads = 0;
  }

  on(method, pathname, fn) { this.handlers.set(method + ' ' + pathname, fn); return this; }
  calls(method, pathname) { return this.requests.filter(r => r.method === method && r.path === pathname); }

  // Returns {status, body, type} for one request ({abort: true}: the connection fails).
  async reply(req) {
    const custom = this.handlers.get(req.method + ' ' + req.path);
    if (custom) {
      const r = await custom(req, this);
      if (r !== undefined) return r.status || r.abort || r.hang ? r : { status: 200, json: r };
    }
    const key = req.method + ' ' + req.path;
    const ok = json => ({ status: 200, json });
    switch (key) {
      case 'GET /': case 'GET /index.html':
        this.pageLoads++;
        return { status: 200, body: this.page ?? pageText(), type: 'text/html; charset=utf-8' };
      case 'GET /api/status': return ok(this.status);
      case 'GET /api/settings': return ok(this.settings);
      case 'POST /api/settings': {
        const s = { ...defaultSettings(), ...req.body };
        if (s.format === 'flac' && s.bits !== 24) return { status: 400, json: { error: 'FLAC nur mit 24 Bit' } };
        this.settings = s;
        return ok(s);
      }
      case 'GET /api/browse': {
        const d = this.browse[req.query.path ?? ''];
        return d ? ok(d) : { status: 400, json: { error: 'Pfad nicht gefunden: No such file or directory (os error 2)' } };
      }
      case 'GET /api/search': return ok({ hits: this.searchHits, ready: true });
      case 'GET /api/cover':
        if (!this.covers) return { status: req.query.missing === '204' ? 204 : 404, body: '' };
        return { status: 200, body: coverSvg(req.query.path || ''), type: 'image/svg+xml' };
      case 'POST /api/queue': return ok({ added: (req.body.paths || []).length, present: 0 });
      case 'POST /api/quiet': this.status.quiet = req.query.on === '1'; return ok({ quiet: this.status.quiet });
      case 'POST /api/queue/remove': return ok({ cancelling: false, ok: true });
      case 'POST /api/queue/clear': return ok({ ok: true });
      case 'POST /api/language':
        this.status.lang = req.body.path; this.status.lang_set = true; return ok({ lang: req.body.path });
      case 'GET /api/output': return ok(this.output);
      case 'GET /api/archive': return ok(this.archive);
      case 'POST /api/output/delete': case 'POST /api/archive/save': case 'POST /api/archive/load': return ok({ ok: true });
      case 'GET /api/setup': return ok(this.setup);
      case 'POST /api/setup': return ok(this.setup);
      case 'GET /api/ramdisk': return ok(this.ramdisk);
      case 'GET /api/dirs': {
        const d = this.dirs[req.query.path ?? ''];
        return d ? ok(d) : { status: 400, json: { error: 'nicht gefunden: ' + req.query.path } };
      }
      default: return { status: 404, body: '' };
    }
  }

  // Installs the fake on a playwright page or context (every request to ORIGIN).
  async attach(target) {
    await target.route(ORIGIN + '/**', async route => {
      const request = route.request();
      const url = new URL(request.url());
      let body;
      const raw = request.postData();
      if (raw) { try { body = JSON.parse(raw); } catch { body = raw; } }
      const req = { method: request.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body, at: Date.now() };
      this.requests.push(req);
      const r = await this.reply(req);
      if (r.hang) return; // never answered: the request stays pending
      if (r.abort) return route.abort('connectionrefused').catch(() => {}); // no server there
      if (r.delayMs) await sleep(r.delayMs);
      await route.fulfill({
        status: r.status,
        contentType: r.json !== undefined ? 'application/json; charset=utf-8' : r.type || 'text/plain',
        body: r.json !== undefined ? JSON.stringify(r.json) : r.body ?? ''
      }).catch(() => {}); // the page may have gone meanwhile
    });
  }
}

// A new browser context. Options: locale, colorScheme, viewport, hasTouch (a touch
// screen: "pointer: coarse" holds), storage (local-storage values set once, before the
// page's own scripts first run), timeoutMs.
async function testContext(browser, opts, timeoutMs) {
  const context = await browser.newContext({
    locale: opts.locale || 'de-DE',
    colorScheme: opts.colorScheme || 'dark',
    viewport: opts.viewport || { width: 1280, height: 860 },
    hasTouch: !!opts.hasTouch,
    reducedMotion: 'reduce'
  });
  if (opts.storage) {
    await context.addInitScript(values => {
      if (!sessionStorage.getItem('seeded')) {
        for (const [k, v] of Object.entries(values)) localStorage.setItem(k, v);
        sessionStorage.setItem('seeded', '1');
      }
    }, opts.storage);
  }
  context.setDefaultTimeout(opts.timeoutMs || timeoutMs);
  // Loading the page is the one step whose time grows with the machine's load more than
  // the page's: a machine busy with other work gets longer for it.
  context.setDefaultNavigationTimeout(Math.max(30000, opts.timeoutMs || timeoutMs));
  return context;
}

// Opens the page against a fake API in a new context (options of testContext, and
// hash: the link to open; clock: the page's timers run on Playwright's clock, which
// the test can pause and move, so waits in the page never depend on the machine's speed).
export async function openPage(browser, fake, opts = {}) {
  const context = await testContext(browser, opts, 5000);
  if (opts.clock) await context.clock.install();
  await fake.attach(context);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', e => errors.push(e));
  await page.goto(ORIGIN + '/' + (opts.hash || ''));
  await page.waitForFunction(() => typeof S === 'object' && S.status !== null || S.err !== '');
  return { page, context, errors };
}

export function tempDir(prefix = 'tessarine-page-') { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }

// Folders made by this test process, removed when it ends.
const madeFolders = [];
process.on('exit', () => { for (const dir of madeFolders) fs.rmSync(dir, { recursive: true, force: true }); });
export function scratchDir(prefix, parent = os.tmpdir()) {
  const dir = fs.mkdtempSync(path.join(parent, prefix));
  madeFolders.push(dir);
  return dir;
}

// A scratch folder on the RAM disk /dev/shm when it has room for the tests' results
// (containers often give it only 64 MiB), else in the temporary folder.
export function ramDir(prefix) {
  let free = 0;
  try { const st = fs.statfsSync('/dev/shm'); free = st.bavail * st.bsize; } catch { /* no /dev/shm */ }
  return scratchDir(prefix, free >= 2 ** 30 ? '/dev/shm' : os.tmpdir());
}

// The tagged test library of tests/data/make_page_library.sh, made once per test
// process: {root, musik, sammlung, album(name)}.
let library = null;
export function testLibrary() {
  if (!library) {
    const root = scratchDir('tessarine-library-');
    execFileSync(path.join(ROOT, 'tests/data/make_page_library.sh'), [root], { stdio: 'inherit' });
    const musik = path.join(root, 'Musik');
    library = { root, musik, sammlung: path.join(root, 'Sammlung'), album: name => path.join(musik, name) };
  }
  return library;
}

export const SERVER_PROGRAM = process.env.TESSARINE_SERVER || path.join(ROOT, 'build/ci/src/server/tessarine-server');

// Starts tessarine-server on 127.0.0.1 with port 0 and a setup file in a temporary
// folder, and takes the bound port from the banner line that names the address. `setup`, when given,
// is written as the setup file; `args` are further options (-l music, -o output).
// Returns {url, port, pid, dir, config, output(), json(route, body?), stop()}; stop()
// ends the process and removes the temporary folder.
export async function startServer({ program = SERVER_PROGRAM, setup = null, args = [], timeoutMs = 60000 } = {}) {
  const dir = scratchDir('tessarine-server-');
  const config = path.join(dir, 'setup.json');
  if (setup) fs.writeFileSync(config, JSON.stringify(setup, null, 2));
  const child = spawn(path.resolve(program), ['--port', '0', '--bind', '127.0.0.1', '--config', config, ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], cwd: dir });
  let out = '';
  child.stdout.on('data', d => { out += d; });
  child.stderr.on('data', d => { out += d; });
  const exited = new Promise(resolve => child.on('exit', (code, signal) => resolve({ code, signal })));
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
    fs.rmSync(dir, { recursive: true, force: true });
  };
  let port;
  try {
    port = await until(() => {
      if (child.exitCode !== null) throw new Error(`server ended with status ${child.exitCode}: ${out}`);
      const m = / http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
      return m && Number(m[1]);
    }, 'the banner of the server', timeoutMs);
  } catch (e) {
    await stop();
    throw e;
  }
  const url = `http://127.0.0.1:${port}`;
  // One API request from the test itself: GET without a body, POST with one.
  const json = async (route, body) => {
    const init = body === undefined ? {} : { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
    const reply = await fetch(url + route, init);
    const data = await reply.json();
    if (!reply.ok) throw new Error(`${route}: ${reply.status} ${data.error}`);
    return data;
  };
  return { url, port, pid: child.pid, dir, config, output: () => out, json, stop };
}

// Opens the page of a real server in a new context (options as openPage). Dialogs are
// recorded in `dialogs` and answered with `answer.yes` (true: accept); the console's
// errors and warnings from the first request on (a resource answered 404 among them)
// in `logged`. Returns {page, context, errors, logged, dialogs, answer}.
export async function openServer(browser, server, opts = {}) {
  const context = await testContext(browser, opts, 10000);
  const page = await context.newPage();
  const errors = [], logged = [], dialogs = [], answer = { yes: false };
  page.on('pageerror', e => errors.push(e));
  page.on('console', m => { if (m.type() === 'error' || m.type() === 'warning') logged.push(m.text()); });
  page.on('dialog', d => { dialogs.push(d.message()); return answer.yes ? d.accept() : d.dismiss(); });
  await page.goto(server.url + '/' + (opts.hash || ''));
  await page.waitForFunction(() => typeof S === 'object' && S.status !== null);
  return { page, context, errors, logged, dialogs, answer };
}

// Opens `tab` and unfolds what it shows besides: the queue's log, the gauge of the RAM
// tab, every "Mehr dazu" of the sound tab, the folder picker of the setup tab.
export async function openTabParts(page, tab) {
  await page.click(`#tabs [data-arg=${tab}]`);
  await page.waitForSelector(`#p-${tab} .card`);
  if (tab === 'queue') await page.click('#logbox summary');
  if (tab === 'ram') await page.waitForSelector('#gauge i');
  if (tab === 'klang') for (const summary of await page.$$('#p-klang summary')) await summary.click();
  if (tab === 'setup') {
    await page.waitForSelector('#p-setup .libs >> nth=1');
    await page.click('[data-act=picker][data-arg=lib]');
    await page.waitForSelector('#picker .plist button');
  }
}

// A CSS attribute selector for an exact value (JSON string escapes are valid CSS).
export const attr = (name, value) => `[${name}=${JSON.stringify(value)}]`;

// Records, on every change of the document, the texts of the elements that match
// `selector` (with ":disabled" appended for buttons that are off: disabled or
// aria-disabled); seen() returns them.
export async function watchTexts(page, selector) {
  await page.evaluate(sel => {
    window.__seen = [];
    const note = () => document.querySelectorAll(sel).forEach(el => {
      const off = el.querySelector('button:disabled, button[aria-disabled=true]') || el.disabled || el.getAttribute('aria-disabled') === 'true';
      const t = el.innerText + (off ? ':disabled' : '');
      if (window.__seen[window.__seen.length - 1] !== t) window.__seen.push(t);
    });
    new MutationObserver(note).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
    note();
  }, selector);
  return () => page.evaluate(() => window.__seen);
}

// A pass-through HTTP proxy in front of a server that records every request the
// browser makes ("GET /api/status" …), including those the browser makes on its
// own, such as a tab icon. Returns {url, requests, close()}.
export async function recordingProxy(server) {
  const requests = [];
  const proxy = http.createServer((req, res) => {
    requests.push(req.method + ' ' + req.url);
    const upstream = http.request({ host: '127.0.0.1', port: server.port, method: req.method, path: req.url, headers: req.headers }, reply => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  await new Promise(resolve => proxy.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${proxy.address().port}`;
  return { url, requests, close: () => new Promise(resolve => { proxy.closeAllConnections(); proxy.close(resolve); }) };
}

// What breaks the phone layout in the open tab: touch targets (buttons, links,
// checkboxes, summaries, text fields) lower than 44 px, and the document's width
// when it scrolls sideways.
export function phoneFaults(page, width) {
  return page.evaluate(viewportWidth => ({
    small: [...document.querySelectorAll('button, a[href], input[type=checkbox], input[type=text], input[type=search], summary')]
      .filter(el => el.getClientRects().length > 0 && getComputedStyle(el).visibility === 'visible')
      .map(el => ({ what: (el.innerText || el.placeholder || el.dataset.act || el.type || '').slice(0, 30), h: el.getBoundingClientRect().height }))
      .filter(x => x.h < 44),
    wide: document.documentElement.scrollWidth > viewportWidth ? document.documentElement.scrollWidth : 0
  }), width);
}

// Every visible text of the page whose colour on its background falls short of
// WCAG AA: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold). The colours are
// the rendered ones: the text's colour and each background below it composited
// with their alpha and the opacity of every element on the way up. A text covered
// by another element (an initial letter under its cover) does not count, nor does
// a control that is off (disabled, or aria-disabled while busy or waiting). Placeholders and field values count as the field's text.
// Returns [{text, fg, bg, ratio, need}], empty when every text passes.
export function contrastFaults(page) {
  return page.evaluate(() => {
    const rgba = text => {
      const m = /rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)/.exec(text);
      return m ? [+m[1], +m[2], +m[3], m[4] === undefined ? 1 : +m[4]] : null;
    };
    const over = (top, alpha, below) => below.map((c, i) => top[i] * alpha + c * (1 - alpha));
    const luminance = c => {
      const [r, g, b] = c.map(v => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => { const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
    const chain = el => { const list = []; for (let n = el; n && n.nodeType === 1; n = n.parentElement) list.unshift(n); return list; };
    const opacity = n => { let o = 1; for (let m = n; m && m.nodeType === 1; m = m.parentElement) o *= +getComputedStyle(m).opacity; return o; };
    // The colour below `el`'s text: the canvas, then every ancestor's background.
    const background = el => {
      let bg = [255, 255, 255];
      for (const n of chain(el)) {
        const st = getComputedStyle(n);
        if (st.backgroundImage !== 'none') return null;
        const c = rgba(st.backgroundColor);
        if (c && c[3] > 0) bg = over(c.slice(0, 3), c[3] * opacity(n), bg);
      }
      return bg;
    };
    const faults = [];
    const check = (el, text, colour, rect) => {
      const st = getComputedStyle(el);
      if (st.visibility !== 'visible' || el.closest(':disabled, [aria-disabled=true]') || rect.width === 0 || rect.height === 0) return;
      const x = rect.left + rect.width / 2, y = rect.top + rect.height / 2;
      const hit = document.elementFromPoint(x, y);
      if (!hit || !(hit === el || el.contains(hit))) return;
      const bg = background(el);
      const c = rgba(colour);
      const size = parseFloat(st.fontSize), bold = +st.fontWeight >= 700;
      const need = size >= 24 || (size >= 18.66 && bold) ? 3 : 4.5;
      if (!bg) { faults.push({ text: text.slice(0, 40), fg: colour, bg: 'an image', ratio: 0, need }); return; }
      const fg = over(c.slice(0, 3), c[3] * opacity(el), bg);
      const r = ratio(fg, bg);
      if (r < need) faults.push({ text: text.slice(0, 40), fg: colour, bg: 'rgb(' + bg.map(Math.round).join(', ') + ')', ratio: Math.round(r * 100) / 100, need });
    };
    const seen = el => {
      // Out of view: scrolled to the middle first, so that nothing sticky covers it.
      const r = el.getBoundingClientRect();
      if (r.top < 0 || r.bottom > innerHeight) el.scrollIntoView({ block: 'center' });
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const el = node.parentElement;
      if (!node.textContent.trim() || !el || el.closest('script, style, [hidden]') || el.getClientRects().length === 0) continue;
      seen(el);
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const rect of range.getClientRects()) check(el, node.textContent.trim(), getComputedStyle(el).color, rect);
    }
    for (const input of document.querySelectorAll('input[type=text], input[type=search]')) {
      if (input.getClientRects().length === 0) continue;
      seen(input);
      const text = input.value || input.placeholder;
      if (!text) continue;
      const colour = input.value ? getComputedStyle(input).color : getComputedStyle(input, '::placeholder').color;
      check(input, text, colour, input.getBoundingClientRect());
    }
    window.scrollTo(0, 0);
    return faults;
  });
}

// axe-core's rules of WCAG 2.x A and AA and its best practices (a heading of level one,
// every content in a landmark, …) run on the page as it is; returns the violations as
// "rule: selector, …" lines, empty when none.
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
export async function axeFaults(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(() => axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] }
  }).then(r => r.violations.map(v => v.id + ': ' + v.nodes.map(n => n.target.join(' ')).slice(0, 4).join(', '))));
  return violations;
}

// What has the keyboard focus: "act:arg" of an action control, "#id", or the tag name
// ("BODY" when the focus has fallen back to the page's start).
export function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'BODY';
    if (a.dataset.act) return a.dataset.act + ':' + (a.dataset.arg ?? '');
    return a.id ? '#' + a.id : a.tagName;
  });
}
