// What a poll changes in the document, against a fake API: a poll that brings
// nothing new touches nothing in any tab, and one that changes a job touches that
// job's card (and the counts and messages that the change brings), however long the
// queue. The queue stays newest first.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, job } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Records every change of the document from now on; changes() returns where each
// happened: "card <id>" inside a job's card, "card <id> added/removed" for whole cards,
// else "#id" of the nearest element with an id.
async function watch(page) {
  await page.evaluate(() => {
    window.__changes = [];
    const where = node => {
      const el = node.nodeType === 1 ? node : node.parentElement;
      const card = el && el.closest('[data-id]');
      if (card) return 'card ' + card.dataset.id;
      const named = el && el.closest('[id]');
      return named ? '#' + named.id : el ? el.tagName : '?';
    };
    window.__observer = new MutationObserver(records => {
      for (const r of records) {
        if (r.type === 'childList' && r.target.id === 'qjobs') {
          r.addedNodes.forEach(n => window.__changes.push('card ' + n.dataset.id + ' added'));
          r.removedNodes.forEach(n => window.__changes.push('card ' + n.dataset.id + ' removed'));
        } else window.__changes.push(where(r.target));
      }
    });
    window.__observer.observe(document, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  return async () => {
    await page.evaluate(() => new Promise(r => setTimeout(r))); // the observer's records are in
    return [...new Set(await page.evaluate(() => window.__changes.splice(0)))].sort();
  };
}
const polls = (page, n) => page.evaluate(async count => { for (let i = 0; i < count; i++) await poll(); }, n);
const settled = page => page.waitForFunction(() => [...document.images].every(i => i.complete || i.getBoundingClientRect().top > innerHeight) &&
  (!document.getElementById('gauge') || [...document.querySelectorAll('#gauge i')].every(i => !i.style.background || i.style.background.startsWith('rgb'))));

test('a poll that brings nothing new touches nothing, in every tab', async () => {
  const { fake, album } = richFake();
  fake.status.kopie = { done: 2.1e9, state: 'fertig', text: '„Blue Train“ ins Archiv: fertig', total: 2.1e9 };
  const { page, context } = await openPage(browser, fake, { hash: '#bib=' + encodeURIComponent(album) });
  await page.waitForSelector('.album h2');
  const touched = {};
  for (const tab of ['bib', 'queue', 'ram', 'klang', 'setup']) {
    await page.click(`#tabs [data-arg=${tab}]`);
    await page.waitForSelector(`#p-${tab} .card`);
    if (tab === 'setup') await page.waitForSelector('#p-setup .libs');
    await polls(page, 2);
    await settled(page);
    const changes = await watch(page);
    await polls(page, 3);
    if (tab === 'ram') await page.waitForTimeout(2100); // the gauge's own refresh every 2 s
    const seen = await changes();
    if (seen.length) touched[tab] = seen;
  }
  assert.deepEqual(touched, {});
  await context.close();
});

test('a poll that changes a job touches its card, whatever the length of the queue; newest first stays', async () => {
  const { fake } = richFake();
  const queue = Array.from({ length: 300 }, (_, i) => job(i + 1, i < 150 ? 'fertig' : i === 150 ? 'laeuft' : 'wartet'));
  fake.status.queue = queue;
  fake.status.current = { eta: 100, fraction: 0.25, stage: 'Modulator' };
  const { page, context } = await openPage(browser, fake, { hash: '#queue' });
  await page.waitForSelector('[data-id="300"]');
  await settled(page);
  const changes = await watch(page);
  const cases = [
    ['the running job moves on', () => { fake.status.current = { eta: 90, fraction: 0.3, stage: 'Modulator' }; }, ['card 151']],
    ['its stage changes', () => { fake.status.current = { eta: null, fraction: null, stage: 'Schreiben' }; }, ['card 151']],
    ['a waiting job fails', () => { queue[199] = job(200, 'fehler', { message: 'Datei nicht lesbar' }); }, ['#qn', '#say', 'card 200']],
    ['the running job is done and the next one runs', () => { queue[150] = job(151, 'fertig'); queue[151] = job(152, 'laeuft'); }, ['#qn', 'card 151', 'card 152']],
    ['a job is added', () => { queue.push(job(301, 'wartet')); }, ['#qn', 'card 301 added']],
    ['a waiting job is removed', () => { queue.splice(249, 1); }, ['#qn', 'card 250 removed']],
    ['quiet mode', () => { fake.status.quiet = true; }, ['#qlabel', '#quiet', '#quietnote', 'card 152']]
  ];
  const wrong = [];
  for (const [what, change, expected] of cases) {
    change();
    await polls(page, 1);
    const seen = await changes();
    if (JSON.stringify(seen) !== JSON.stringify(expected)) wrong.push(`${what}: ${seen.join(', ')} (expected ${expected.join(', ')})`);
  }
  assert.deepEqual(wrong, []);
  const order = await page.locator('.job').evaluateAll(cards => cards.map(c => Number(c.dataset.id)));
  assert.deepEqual(order, fake.status.queue.map(j => j.id).reverse(), 'newest first');
  await context.close();
});
