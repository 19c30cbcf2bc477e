// Screenshots of every tab in dark and light, on a desktop and a phone, written to
// build/page-screens/ for a person to look at; the English tour also checks that
// every text the page translates has an entry in its table.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, openPage, sleep, SHOTS } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); fs.mkdirSync(SHOTS, { recursive: true }); });
after(async () => { await browser?.close(); });

const TABS = ['bib', 'queue', 'ram', 'klang', 'setup'];

async function tour(name, opts, each) {
  const { fake, album } = richFake();
  if (opts.lang) fake.status.lang = opts.lang;
  const { page, context, errors } = await openPage(browser, fake, { ...opts, hash: '#bib=' + encodeURIComponent(album) });
  await page.waitForSelector('.album h2');
  await page.waitForFunction(() => [...document.images].every(i => i.complete));
  for (const tab of TABS) {
    if (tab !== 'bib') await page.click(`#tabs [data-arg=${tab}]`);
    await page.waitForSelector(`#p-${tab} .card`);
    if (tab === 'ram') await page.waitForSelector('#gauge i');
    if (tab === 'setup') await page.waitForSelector('#p-setup .libs >> nth=1');
    await sleep(150);
    if (each) await each(page, tab);
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(SHOTS, `${name}-${tab}.png`), fullPage: !opts.phone });
  }
  assert.deepEqual(errors.map(String), []);
  await context.close();
}

for (const scheme of ['dark', 'light']) {
  test(`desktop screenshots, ${scheme}`, () => tour(`desktop-${scheme}`, { colorScheme: scheme, storage: scheme === 'light' ? { theme: 'light' } : undefined }));
  test(`phone screenshots, ${scheme}`, () => tour(`phone-${scheme}`, { phone: true, viewport: { width: 390, height: 844 }, colorScheme: scheme, storage: { theme: 'system' } }));
}

test('English tour: every translated text has an English entry', async () => {
  const missing = new Set();
  await tour('desktop-english', { lang: 'en', locale: 'en-GB' }, async (page, tab) => {
    if (tab === 'bib') {
      await page.evaluate(() => {
        const plain = t;
        window.__missing = [];
        t = (de, ...values) => { if (!Object.prototype.hasOwnProperty.call(EN, de)) window.__missing.push(de); return plain(de, ...values); };
        drawBib();
      });
    }
    if (tab === 'klang') { await page.click('[data-key=format][data-arg=wav]'); await sleep(200); }
    if (tab === 'setup') { await page.click('[data-act=picker][data-arg=out]'); await page.waitForSelector('#picker'); }
    if (tab === 'queue') { await page.click('#logbox summary'); await page.check('[data-act=hide]'); await sleep(50); await page.uncheck('[data-act=hide]'); }
    for (const m of await page.evaluate(() => window.__missing)) missing.add(m);
  });
  assert.deepEqual([...missing], []);
});
