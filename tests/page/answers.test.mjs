// Answers that do not come, or come late, against a fake API: a server that is gone
// shows the connection line in the page's language and the queue as its last known
// state until it answers again; a control whose request is on its way is busy, and
// a second tap on it sends nothing and reports nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, job, until } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const TEXTS = {
  de: { line: 'Keine Verbindung zum Tessarine: keine Antwort vom Server', stale: /^Letzter bekannter Stand von \d\d:\d\d:\d\d$/, toast: 'Fehler: keine Antwort vom Server', ram: 'keine Antwort vom Server' },
  en: { line: 'No connection to the Tessarine: no answer from the server', stale: /^Last known state, as of \d\d:\d\d:\d\d$/, toast: 'Error: no answer from the server', ram: 'no answer from the server' }
};

for (const lang of ['de', 'en']) {
  test(`a lost server (${lang}): the connection line in the header, the queue as its last known state, failures in the page's language; the next answer clears both`, async () => {
    const { fake } = richFake();
    fake.status.lang = lang;
    const { page, context, errors } = await openPage(browser, fake, { locale: lang === 'en' ? 'en-GB' : 'de-DE', hash: '#queue' });
    await page.waitForSelector('[data-id="2"]');
    const text = TEXTS[lang];
    const down = ['GET /api/status', 'POST /api/settings', 'GET /api/output'];
    for (const key of down) fake.on(...key.split(' '), () => ({ abort: true }));

    await page.waitForFunction(t => document.getElementById('hline').textContent === t, text.line);
    assert.equal(await page.locator('#hline').isVisible(), true);
    assert.match(await page.innerText('#qstale'), text.stale);
    assert.equal(await page.locator('.job').count(), 4, 'the last known jobs stay in view');
    await page.click('#tabs [data-arg=klang]');
    await page.click('[data-key=filter][data-arg=steep]');
    await page.waitForSelector('#toast:not([hidden])');
    assert.equal(await page.innerText('#toast'), text.toast);
    await page.click('#tabs [data-arg=ram]');
    await page.waitForSelector('#p-ram .card.red');
    assert.equal(await page.innerText('#p-ram .card.red'), text.ram);

    for (const key of down) fake.handlers.delete(key);
    await page.click('#tabs [data-arg=queue]');
    await page.waitForFunction(() => document.getElementById('hline').textContent === '');
    assert.equal(await page.locator('#hline').isVisible(), false);
    assert.equal(await page.locator('#qstale').isVisible(), false);
    assert.deepEqual(errors.map(String), []);
    await context.close();
  });
}

// A request that the fake answers only when the test lets it.
function held(fake, method, path) {
  let release;
  const gate = new Promise(resolve => { release = resolve; });
  fake.on(method, path, async () => { await gate; return undefined; });
  return release;
}

test('a second tap while the first one\'s answer is on its way sends nothing and reports no error', async () => {
  const { fake, album } = richFake();
  const cases = [
    // [control, tab, selector, request, selector of a second control of the same action]
    ['the "+" of a track', 'bib', '.tracks li:nth-child(2) .add', 'POST /api/queue'],
    ['"Ganzes Album hochrechnen"', 'bib', '[data-act=enqueue].go', 'POST /api/queue'],
    ['the quiet button', 'bib', '#quiet', 'POST /api/quiet'],
    ['the "×" of a job', 'queue', '[data-id="3"] [data-act=remove]', 'POST /api/queue/remove'],
    ['"Erledigte entfernen"', 'queue', '[data-act=clear]', 'POST /api/queue/clear'],
    ['"Dauerhaft speichern"', 'ram', '[data-act=save] >> nth=0', 'POST /api/archive/save'],
    ['a sound choice', 'klang', '[data-key=filter][data-arg=steep]', 'POST /api/settings', '[data-key=filter][data-arg=gentle]'],
    ['"Auswählen …"', 'setup', '[data-act=picker][data-arg=lib]', 'GET /api/dirs'],
    ['"Speichern" of the setup', 'setup', '[data-act=savesetup]', 'POST /api/setup']
  ];
  fake.status.kopie = null; // no copy runs: the save buttons are on
  const { page, context, errors } = await openPage(browser, fake, { hash: '#bib=' + encodeURIComponent(album) });
  await page.waitForSelector('.album h2');
  const faults = [];
  for (const [what, tab, selector, request, other] of cases) {
    const [method, path] = request.split(' ');
    await page.click(`#tabs [data-arg=${tab}]`);
    await page.waitForSelector(selector);
    const before = fake.calls(method, path).length;
    const release = held(fake, method, path);
    const control = page.locator(selector);
    await control.click();
    await until(() => fake.calls(method, path).length === before + 1, `the request of ${what}`);
    const look = await control.evaluate(el => ({ off: el.getAttribute('aria-disabled'), busy: el.classList.contains('busy'), cursor: getComputedStyle(el).cursor }));
    if (look.off !== 'true' || !look.busy || look.cursor !== 'progress') faults.push(`${what}: not busy while its answer is awaited: ${JSON.stringify(look)}`);
    await control.click({ force: true });
    await control.dblclick({ force: true });
    if (other) await page.locator(other).click({ force: true });
    await page.waitForTimeout(100);
    const sent = fake.calls(method, path).length - before;
    if (sent !== 1) faults.push(`${what}: ${sent} requests for one action`);
    release();
    fake.handlers.delete(request);
    await page.waitForFunction(() => !document.querySelector('.busy'));
    if (fake.calls(method, path).length - before !== 1) faults.push(`${what}: a second request after the answer`);
    const toast = await page.evaluate(() => { const el = document.getElementById('toast'); return el.hidden ? '' : el.innerText; });
    if (/Fehler/.test(toast)) faults.push(`${what}: ${toast}`);
    if (tab === 'setup' && await page.locator('#picker').count()) await page.click('[data-act=unpick]');
  }
  assert.deepEqual(faults, []);
  assert.deepEqual(errors.map(String), []);
  await context.close();
});
