// The page from the keyboard, against a fake API: after every redraw the focus stays
// on the control that was used or goes to its natural successor, the folder picker
// is a dialog that takes the focus and gives it back, and the tab bar is one tab stop
// whose tabs the arrow keys choose.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, focused, until, attr } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Waits until the focus is on `expected` (see `focused`); fails with where it is.
async function focusIs(page, expected, what) {
  try {
    await until(async () => (await focused(page)) === expected, what, 3000);
  } catch {
    assert.fail(`${what}: the focus is on ${await focused(page)}, not on ${expected}`);
  }
}
const press = async (page, selector, key = 'Enter') => { await page.focus(selector); await page.keyboard.press(key); };

test('after each action the focus stays on its control or goes to the natural successor', async () => {
  const { fake, album, root } = richFake();
  const track = n => fake.browse[album].tracks[n - 1].path;
  fake.on('POST', '/api/queue/remove', (req, f) => { f.status.queue = f.status.queue.filter(j => String(j.id) !== req.query.id); return { cancelling: false, ok: true }; });
  fake.dirs['/mnt'] = { dirs: [{ name: 'ram', path: '/mnt/ram' }, { name: 'usb', path: '/mnt/usb' }], parent: '', path: '/mnt' };
  const { page, context, errors } = await openPage(browser, fake, { storage: { bibView: 'list' } });
  await page.waitForSelector('#bibl .home');
  const open = folder => `#bibl [data-act=open]${attr('data-arg', folder)}`;
  // [what is done, how, where the focus must be afterwards]
  const steps = [
    ['Enter on a music folder', () => press(page, open(root)), 'open:' + album],
    ['Enter on a folder that holds an album', () => press(page, open(album)), 'enqueue:' + album],
    ['Enter on the "+" of the second track', () => press(page, `.add${attr('data-arg', track(2))}`), 'enqueue:' + track(3)],
    ['Enter on the "+" of the last track', () => press(page, `.add${attr('data-arg', track(5))}`), 'enqueue:' + track(4)],
    ['Enter on "ändern"', () => press(page, '#bibr .link'), '#p-klang'],
    ['Enter on a sound choice', () => press(page, '[data-key=format][data-arg=wav]'), 'set:wav'],
    ['Enter on the library tab and back up the trail', async () => { await page.click('#tabs [data-arg=bib]'); await press(page, `#bibl .trail [data-act=open]${attr('data-arg', root)}`); }, 'open:' + album],
    ['Enter on the view switch', () => press(page, '[data-act=view][data-arg=cover]'), 'view:cover'],
    ['Space on "Erledigte ausblenden"', async () => { await page.click('#tabs [data-arg=queue]'); await press(page, '[data-act=hide]', 'Space'); }, 'hide:'],
    ['Space on "Erledigte ausblenden" again', () => press(page, '[data-act=hide]', 'Space'), 'hide:'],
    ['Enter on the "×" of a waiting job', () => press(page, '[data-id="3"] [data-act=remove]'), 'cancel:2'],
    // The picker opens at the target's folder, /mnt/ram.
    ['Enter on "Auswählen …"', async () => { await page.click('#tabs [data-arg=setup]'); await page.waitForSelector('#p-setup .libs >> nth=1'); await press(page, '[data-act=picker][data-arg=out]'); }, 'pick:/mnt/ram/Miles Davis – Kind of Blue'],
    ['Enter on "eine Ebene höher"', () => press(page, `#picker .trail ${attr('data-arg', '/mnt')}`), 'pick:/mnt/ram'],
    ['Enter on "Laufwerke"', () => press(page, `#picker .trail ${attr('data-arg', '')}`), 'pick:/mnt'],
    ['Enter on a folder in the picker', () => press(page, `#picker .plist ${attr('data-arg', '/mnt')}`), 'pick:/mnt/ram'],
    ['Enter on the picker\'s "Abbrechen"', () => press(page, '[data-act=unpick]'), 'picker:out'],
    ['Enter on a theme choice', () => press(page, '[data-act=theme][data-arg=light]'), 'theme:light'],
    ['Enter on "Entfernen" of the first music folder', () => press(page, '[data-act=unlib][data-arg="0"]'), 'unlib:0'],
    ['Enter on "Entfernen" of the last music folder', () => press(page, '[data-act=unlib][data-arg="0"]'), '#f-add']
  ];
  const wrong = [];
  for (const [what, how, expected] of steps) {
    await how();
    try { await focusIs(page, expected, what); } catch (e) { wrong.push(e.message); }
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(errors.map(String), []);
  await context.close();
});

for (const field of ['lib', 'out', 'arch']) {
  test(`the folder picker of "${field}" is a dialog: the focus moves in, Escape and "Abbrechen" close it and give the focus back`, async () => {
    const { fake } = richFake();
    fake.dirs['/root'] = { dirs: [], parent: '', path: '/root' };
    const { page, context } = await openPage(browser, fake, { hash: '#setup' });
    await page.waitForSelector('#p-setup .libs >> nth=1');
    const opener = `[data-act=picker][data-arg=${field}]`;
    if (field !== 'lib') await page.fill(`[data-field=${field}]`, ''); // the picker starts at the list of drives
    const name = { lib: 'Musikordner auswählen', out: 'Ziel auswählen', arch: 'Archiv auswählen' }[field];
    const inside = () => page.evaluate(() => !!document.getElementById('picker')?.contains(document.activeElement));

    await press(page, opener);
    await page.getByRole('dialog', { name, exact: true }).waitFor();
    await until(inside, 'the focus in the dialog');
    await page.keyboard.press('Tab');
    assert.ok(await inside(), 'Tab moves on inside the dialog');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#picker', { state: 'detached' });
    await focusIs(page, `picker:${field}`, 'Escape');

    await press(page, opener);
    await until(inside, 'the focus in the dialog again');
    await press(page, '#picker [data-act=unpick]');
    await page.waitForSelector('#picker', { state: 'detached' });
    await focusIs(page, `picker:${field}`, '"Abbrechen"');

    await press(page, opener);
    await press(page, `#picker ${attr('data-arg', '/root')}`);
    await page.waitForSelector('#picker [data-act=take]:not(:disabled)');
    await press(page, '#picker [data-act=take]');
    await page.waitForSelector('#picker', { state: 'detached' });
    await focusIs(page, `picker:${field}`, '"Diesen Ordner nehmen"');
    await context.close();
  });
}

test('the tab bar is one tab stop whose tabs the arrow keys, Home and End choose', async () => {
  const { fake } = richFake();
  const { page, context } = await openPage(browser, fake);
  await page.waitForSelector('#bibl .ent');
  const state = () => page.evaluate(() => {
    const tabs = [...document.querySelectorAll('[role=tablist] [role=tab]')];
    return {
      focus: document.activeElement.id,
      selected: tabs.filter(t => t.getAttribute('aria-selected') === 'true').map(t => t.id),
      stops: tabs.filter(t => t.tabIndex === 0).map(t => t.id),
      shown: [...document.querySelectorAll('[role=tabpanel]')].filter(p => !p.hidden).map(p => p.id),
      pairs: tabs.every(t => { const p = document.getElementById(t.getAttribute('aria-controls')); return p && p.getAttribute('role') === 'tabpanel' && p.getAttribute('aria-labelledby') === t.id; }),
      nav: !!document.querySelector('nav [role=tablist]') && !document.querySelector('nav[role=tablist]'),
      h1: document.querySelectorAll('h1').length
    };
  });
  const at = id => ({ focus: 'tab-' + id, selected: ['tab-' + id], stops: ['tab-' + id], shown: ['p-' + id], pairs: true, nav: true, h1: 1 });
  await page.focus('#tab-bib');
  for (const [key, id] of [['ArrowRight', 'queue'], ['ArrowRight', 'ram'], ['End', 'setup'], ['ArrowRight', 'bib'], ['ArrowLeft', 'setup'], ['Home', 'bib'], ['ArrowLeft', 'setup']]) {
    await page.keyboard.press(key);
    await page.waitForSelector(`#p-${id} .card`);
    assert.deepEqual(await state(), at(id), `${key} opens ${id}`);
  }
  assert.equal(new URL(page.url()).hash, '#setup');
  await page.keyboard.press('Tab');
  assert.notEqual(await page.evaluate(() => document.activeElement.getAttribute('role')), 'tab', 'Tab leaves the tab bar');
  await context.close();
});
