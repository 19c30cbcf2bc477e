// Screenshots of every tab and of a folder of folders in the cover view, in dark and
// light, on a desktop and a phone, taken from the real tessarine-server with the test
// library (converted albums, one in the archive, a running job held by quiet mode) and
// written to build/page-screens/ for a person to look at, with the README's picture of
// the library tab. The English tour, against the filled-in fake, checks that every
// text the page translates has an entry in its table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, openServer, startServer, testLibrary, scratchDir, ramDir, until, sleep, attr, SHOTS } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser, server, album, lib, held = null;
before(async () => {
  browser = await launchBrowser();
  fs.mkdirSync(SHOTS, { recursive: true });
  lib = testLibrary();
  const ram = path.join(ramDir('tessarine-shots-'), 'ram');
  fs.mkdirSync(ram);
  server = await startServer({
    setup: { libraries: [lib.musik, lib.sammlung], output: ram, archiv: scratchDir('tessarine-archiv-'), archiv_auto: false },
    args: ['--host-name', 'musikzimmer']
  });
  const status = () => server.json('/api/status');
  album = lib.album('Anna Berg – Morgenlicht');
  await server.json('/api/queue', { paths: [album, lib.album('Carl Dorn – Nachtfahrt'), lib.album('Querbeet')] });
  await until(async () => (await status()).queue.every(j => j.state === 'fertig'), 'the conversions', 30000);
  const saved = (await server.json('/api/output')).items.find(it => it.name.startsWith('Carl Dorn'));
  await server.json('/api/archive/save', { path: saved.path });
  await until(async () => (await status()).kopie?.state === 'fertig', 'the copy into the archive');
});

// A long job that runs, held by quiet mode, for the tours.
function holdLongJob() {
  held ??= (async () => {
    await server.json('/api/queue', { paths: [lib.album('Lange Nacht')] });
    await until(async () => (await server.json('/api/status')).queue.some(j => j.state === 'laeuft' && j.title === 'Lange Nacht'), 'the long job to run');
    await server.json('/api/quiet?on=1', {});
  })();
  return held;
}
after(async () => {
  await browser?.close();
  await server?.stop();
});

const TABS = ['bib', 'queue', 'ram', 'klang', 'setup'];

async function tour(name, opts) {
  await holdLongJob();
  const { page, context, errors } = await openServer(browser, server, { ...opts, hash: '#bib=' + encodeURIComponent(album) });
  await page.waitForSelector('.album h2');
  for (const tab of TABS) {
    if (tab !== 'bib') await page.click(`#tabs [data-arg=${tab}]`);
    await page.waitForSelector(`#p-${tab} .card`);
    if (tab === 'ram') await page.waitForFunction(() => [...document.querySelectorAll('#gauge i')].some(i => /rgb/.test(i.style.background)));
    if (tab === 'setup') await page.waitForSelector('#p-setup .libs >> nth=1');
    await page.waitForFunction(() => [...document.images].every(i => i.complete));
    await sleep(100);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(SHOTS, `${name}-${tab}.png`), fullPage: !opts.phone });
  }
  // A folder of folders in the cover view, the first thing a new user sees of the library.
  await page.click('#tabs [data-arg=bib]');
  await page.click(`.trail button${attr('data-arg', lib.musik)}`);
  await page.waitForSelector('#bibl .tile');
  await page.waitForFunction(() => [...document.images].every(i => i.complete));
  await sleep(100);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(SHOTS, `${name}-folders.png`), fullPage: !opts.phone });
  assert.deepEqual(errors.map(String), []);
  await context.close();
}

test('the README picture: the library tab with an album card', async () => {
  const { page, context } = await openServer(browser, server, { viewport: { width: 1100, height: 500 }, hash: '#bib=' + encodeURIComponent(album) });
  await page.waitForFunction(() => document.querySelector('.album .cv img')?.complete);
  await page.click('.tracks li:nth-child(2) .add');
  await page.waitForSelector('#toast:not([hidden])');
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  await page.fill('#search', 'nacht');
  await page.waitForSelector('#bibl .ent small');
  await page.waitForFunction(() => [...document.images].every(i => i.complete));
  await page.evaluate(() => document.activeElement.blur());
  await page.screenshot({ path: path.join(SHOTS, 'readme-library.png') });
  await context.close();
});

for (const scheme of ['dark', 'light']) {
  test(`desktop screenshots, ${scheme}`, () => tour(`desktop-${scheme}`, { colorScheme: scheme, storage: scheme === 'light' ? { theme: 'light' } : undefined }));
  test(`phone screenshots, ${scheme}`, () => tour(`phone-${scheme}`, { phone: true, viewport: { width: 390, height: 844 }, colorScheme: scheme, storage: { theme: 'system' } }));
}

test('English tour: every translated text has an English entry', async () => {
  const { fake, album: fakeAlbum } = richFake();
  fake.status.lang = 'en';
  const { page, context, errors } = await openPage(browser, fake, { locale: 'en-GB', hash: '#bib=' + encodeURIComponent(fakeAlbum) });
  await page.waitForSelector('.album h2');
  await page.evaluate(() => {
    const plain = t;
    window.__missing = [];
    t = (de, ...values) => { if (!Object.prototype.hasOwnProperty.call(EN, de)) window.__missing.push(de); return plain(de, ...values); };
    drawBib();
  });
  for (const tab of TABS) {
    if (tab !== 'bib') await page.click(`#tabs [data-arg=${tab}]`);
    await page.waitForSelector(`#p-${tab} .card`);
    if (tab === 'ram') await page.waitForSelector('#gauge i');
    if (tab === 'klang') { await page.click('[data-key=format][data-arg=wav]'); await sleep(200); }
    if (tab === 'setup') { await page.waitForSelector('#p-setup .libs >> nth=1'); await page.click('[data-act=picker][data-arg=out]'); await page.waitForSelector('#picker'); }
    if (tab === 'queue') { await page.click('#logbox summary'); await page.check('[data-act=hide]'); await sleep(50); await page.uncheck('[data-act=hide]'); }
    await sleep(150);
    await page.screenshot({ path: path.join(SHOTS, `desktop-english-${tab}.png`), fullPage: true });
  }
  assert.deepEqual(await page.evaluate(() => window.__missing), []);
  assert.deepEqual(errors.map(String), []);
  await context.close();
});
