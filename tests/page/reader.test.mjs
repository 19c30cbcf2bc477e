// What a screen reader gets from the page, against a fake API: axe-core finds no
// fault of WCAG A/AA nor of its best practices in any tab (a heading of level one, a
// navigation landmark, every content in a landmark), controls are named after what
// they do, progress bars are progress bars, and every message that appears in a
// place a redraw replaces is heard through a live region that was there before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, openTabParts, axeFaults, job, attr } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

for (const viewport of [{ width: 1280, height: 900 }, { width: 390, height: 844 }]) {
  test(`axe-core finds nothing in any tab and state at ${viewport.width} px`, async () => {
    const { fake, album, root } = richFake({ albums: 30 });
    fake.status.queue.push(job(5, 'fehler', { message: 'Datei nicht lesbar' }));
    const { page, context } = await openPage(browser, fake, { viewport, hash: '#bib=' + encodeURIComponent(album) });
    await page.waitForSelector('.album h2');
    const found = [];
    const check = async where => { for (const f of await axeFaults(page)) found.push(`${where}: ${f}`); };
    await check('album card');
    await page.click(`.trail [data-act=open]${attr('data-arg', root)}`);
    await page.waitForSelector('#bibl .tile');
    await check('cover tiles with the A–Z bar');
    for (const tab of ['queue', 'ram', 'klang', 'setup']) {
      await openTabParts(page, tab);
      await check(tab);
    }
    assert.deepEqual(found, []);
    await context.close();
  });
}

test('controls are named after what they do', async () => {
  const { fake, album, root } = richFake({ albums: 30 });
  const { page, context } = await openPage(browser, fake, { viewport: { width: 390, height: 844 }, hash: '#bib=' + encodeURIComponent(album) });
  await page.waitForSelector('.album h2');
  const button = name => page.getByRole('button', { name, exact: true });
  const names = [
    ['the "+" of a track', '„So What“ hochrechnen'],
    ['the disk button on a phone', 'RAM-Disk: ram 8,6 GB von 16,0 GB']
  ];
  const missing = [];
  const check = async list => { for (const [what, name] of list) if ((await button(name).count()) !== 1) missing.push(`${what}: „${name}“`); };
  await check(names);
  await page.click(`.trail [data-act=open]${attr('data-arg', root)}`);
  await page.waitForSelector('#bibl .tile');
  await check([['a folder tile, without its initial', 'Album 0001']]);
  await page.click('#tabs [data-arg=queue]');
  await page.waitForSelector('.job');
  await check([['the "×" of a job', '„All Blues“ aus der Liste entfernen'], ['"Abbrechen" of the running job', '„Freddie Freeloader“ abbrechen']]);
  assert.deepEqual(missing, []);
  // Progress bars: one per job, named after it, with its per cent.
  const bars = await page.getByRole('progressbar').evaluateAll(els => els.map(el => [el.getAttribute('aria-label'), el.getAttribute('aria-valuenow')]));
  assert.deepEqual(bars, [['All Blues', '0'], ['Blue in Green', '0'], ['Freddie Freeloader', '62'], ['So What', '100']]);
  await page.click('#tabs [data-arg=ram]');
  const copy = page.getByRole('progressbar', { name: '„Blue Train“ ins Archiv', exact: true });
  await copy.waitFor();
  assert.equal(await copy.getAttribute('aria-valuenow'), '57');
  await context.close();
});

// Every live region of the page as it is now; heard() waits until one of them that
// is still in the document holds the text.
async function liveRegions(page) {
  await page.evaluate(() => { window.__live = [...document.querySelectorAll('[aria-live], [role=status], [role=alert], [role=log]')]; });
  return text => page.waitForFunction(t => window.__live.some(el => el.isConnected && !el.closest('[hidden]') && el.textContent.includes(t)), text, { timeout: 3000 })
    .then(() => true, () => false);
}

test('messages are heard: the connection line, the setup result, the RAM tab\'s errors, a failed job and copy', async () => {
  const { fake } = richFake();
  const { page, context } = await openPage(browser, fake);
  await page.waitForSelector('#bibl .ent');
  const cases = [
    ['the connection line', async () => { fake.on('GET', '/api/status', () => ({ abort: true })); }, 'Keine Verbindung zum Tessarine: keine Antwort vom Server',
      async () => { fake.handlers.delete('GET /api/status'); await page.waitForFunction(() => !S.err); }],
    ['a failed job', async () => { fake.status.queue[2] = job(3, 'fehler', { title: 'Blue in Green', message: 'Datei nicht lesbar' }); }, '„Blue in Green“ ist fehlgeschlagen: Datei nicht lesbar'],
    ['a failed copy', async () => { fake.status.kopie = { done: 1, state: 'fehler', text: 'Kopieren fehlgeschlagen: kein Platz', total: 2 }; }, 'Kopieren fehlgeschlagen: kein Platz'],
    ['the RAM tab\'s failed listing', async () => {
      fake.on('GET', '/api/output', () => ({ status: 400, json: { error: 'Ausgabeordner nicht lesbar' } }));
      await page.click('#tabs [data-arg=ram]');
    }, 'Ausgabeordner nicht lesbar'],
    ['the setup result', async () => {
      await page.click('#tabs [data-arg=setup]');
      await page.waitForSelector('#p-setup .libs');
      await page.click('[data-act=savesetup]');
    }, 'Gespeichert. Die Bibliothek zeigt jetzt die neuen Ordner.'],
    ['a refused setup', async () => {
      fake.on('POST', '/api/setup', () => ({ status: 400, json: { error: 'das Ziel ist nicht erreichbar' } }));
      await page.click('[data-act=savesetup]');
    }, 'Fehler: das Ziel ist nicht erreichbar']
  ];
  const unheard = [];
  for (const [what, how, message, after] of cases) {
    const heard = await liveRegions(page);
    await how();
    if (!(await heard(message))) unheard.push(`${what}: „${message}“`);
    if (after) await after();
  }
  assert.deepEqual(unheard, []);
  await context.close();
});
