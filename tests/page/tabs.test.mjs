// The RAM-disk, sound and setup tabs, the escaping of outside texts and the phone
// layout, against a fake API (page.route).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, FakeApi, openPage, job, until, sleep, pageText, phoneFaults } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.locator(selector).first().innerText();

function ramFake() {
  const fake = new FakeApi();
  fake.status.archiv = true;
  fake.output = {
    disk: { free: 10e9, total: 16e9, used: 6e9 },
    items: [
      { archived: true, dir: true, files: ['01.dsf', '02.dsf', '03.dsf', '04.dsf'], name: 'Kind of Blue', path: '/mnt/ram/Kind of Blue', size: 3e9 },
      { archived: false, dir: true, files: ['01.dsf'], name: 'Blue Train', path: '/mnt/ram/Blue Train', size: 1.5e9 },
      { archived: null, dir: false, files: [], name: 'single.dsf', path: '/mnt/ram/single.dsf', size: 0.5e9 }
    ]
  };
  fake.archive.items = [
    { files: 1, name: 'Giant Steps', on_ram: false, path: '/nas/archiv/Giant Steps', size: 2e9 },
    { files: 9, name: 'Kind of Blue', on_ram: true, path: '/nas/archiv/Kind of Blue', size: 3e9 }
  ];
  return fake;
}

test('RAM tab: gauge, entries, archive, copy progress and deletion with confirm', async () => {
  const fake = ramFake();
  fake.status.queue = [job(7, 'laeuft', { path: '/music/Coltrane/Blue Train/01 Blue Train.flac' })];
  const { page, context } = await openPage(browser, fake, { hash: '#ram' });
  await page.waitForSelector('#gauge i');
  assert.equal(await page.locator('#gauge i').count(), 4, 'three entries and "Sonstiges"');
  assert.equal(await page.getAttribute('#gauge i.run', 'title'), 'Blue Train · 1,5 GB');
  assert.equal(await page.getAttribute('#gauge i.oth', 'title'), 'Sonstiges · 1,0 GB');
  assert.equal(await page.getAttribute('#gauge', 'aria-label'), 'Belegung der RAM-Disk');
  assert.equal(await text(page, '#gcapl'), '3 Alben · 6,0 von 16,0 GB');
  assert.equal(await text(page, '#gcapr'), 'frei 10,0 GB, Platz für etwa 117 Minuten');
  const items = page.locator('#p-ram .item');
  assert.equal(await items.nth(0).locator('small').first().innerText(), '4 Dateien: 01.dsf, 02.dsf, 03.dsf …');
  assert.equal(await items.nth(1).locator('small').first().innerText(), '1 Datei: 01.dsf');
  assert.equal(await items.nth(2).locator('small').first().innerText(), 'Datei');
  assert.equal(await items.nth(0).locator('.mk').innerText(), 'im Archiv');
  assert.equal(await items.nth(1).locator('[data-act=save]').innerText(), 'Rest speichern');
  assert.equal(await items.nth(2).locator('[data-act=save]').innerText(), 'Dauerhaft speichern');
  assert.equal(await items.nth(3).locator('small').first().innerText(), '1 Datei');
  assert.equal(await items.nth(3).locator('[data-act=load]').innerText(), 'Auf die RAM-Disk laden');
  assert.equal(await items.nth(4).locator('.mk').innerText(), 'liegt auf der RAM-Disk');

  // a cover that loads replaces the name colour of its album
  await page.waitForFunction(() => [...document.querySelectorAll('#gauge i')].some(i => i.style.background.startsWith('rgb')));

  const dialogs = [];
  page.on('dialog', d => { dialogs.push(d.message()); d.accept(); });
  await items.nth(2).locator('[data-act=delete]').click();
  await until(() => fake.calls('POST', '/api/output/delete').length === 1, 'the deletion');
  assert.deepEqual(dialogs, ['„single.dsf“ von der RAM-Disk entfernen?']);
  assert.deepEqual(fake.calls('POST', '/api/output/delete')[0].body, { path: '/mnt/ram/single.dsf' });

  // a copy starts: every step redraws the list; buttons wait while it runs
  fake.on('POST', '/api/archive/save', (req, f) => {
    f.status.kopie = { done: 0, state: 'laeuft', text: '„Blue Train“ ins Archiv', total: 1.5e9 };
    return { ok: true };
  });
  await items.nth(1).locator('[data-act=save]').click();
  await until(() => fake.calls('POST', '/api/archive/save').length === 1, 'the save request');
  await page.waitForSelector('#p-ram .note:has-text("„Blue Train“ ins Archiv … 0 %")');
  assert.equal(await page.locator('#p-ram [data-act=save][aria-disabled=true]').count(), 2);
  assert.equal(await page.locator('#p-ram [data-act=load][aria-disabled=true]').count(), 1);
  fake.status.kopie = { done: 0.75e9, state: 'laeuft', text: '„Blue Train“ ins Archiv', total: 1.5e9 };
  await page.waitForSelector('#p-ram .note:has-text("… 50 %")');
  assert.equal(await page.getAttribute('#p-ram .note .pb i', 'style'), 'width:50.0%');
  fake.status.kopie = { done: 1.5e9, state: 'fertig', text: '„Blue Train“ ins Archiv: fertig', total: 1.5e9 };
  await page.waitForSelector('#p-ram .card:text("„Blue Train“ ins Archiv: fertig")');
  assert.equal(await page.locator('#p-ram [data-act=save][aria-disabled=true]').count(), 0);
  const drawn = fake.calls('GET', '/api/archive').length, listed = fake.calls('GET', '/api/output').length;
  await until(() => fake.calls('GET', '/api/output').length > listed, 'the gauge refresh after 2 s');
  await sleep(1100);
  assert.equal(fake.calls('GET', '/api/archive').length, drawn, 'a finished copy redraws nothing more');

  fake.on('POST', '/api/archive/load', () => ({ status: 400, json: { error: 'es wird gerade schon kopiert, bitte kurz warten' } }));
  await page.click('[data-act=load]');
  await page.waitForSelector('#toast:text("Fehler: es wird gerade schon kopiert, bitte kurz warten")');
  await context.close();
});

test('RAM tab: a failed listing shows its text, English counts read "file"', async () => {
  const fake = ramFake();
  fake.status.lang = 'en';
  const a = await openPage(browser, fake, { hash: '#ram' });
  await a.page.waitForSelector('#p-ram .item');
  assert.equal(await a.page.locator('#p-ram .item').nth(1).locator('small').first().innerText(), '1 file: 01.dsf');
  assert.equal(await a.page.locator('#p-ram .item').nth(3).locator('small').first().innerText(), '1 file');
  assert.equal(await text(a.page, '#gcapl'), '3 albums · 6.0 of 16.0 GB');
  await a.context.close();
  fake.on('GET', '/api/output', () => ({ status: 400, json: { error: 'no target set or not reachable (Setup tab)' } }));
  fake.on('GET', '/api/archive', () => ({ status: 400, json: { error: 'nope' } }));
  const b = await openPage(browser, fake, { hash: '#ram' });
  await b.page.waitForSelector('#p-ram .red:text("no target set or not reachable (Setup tab)")');
  await b.context.close();
});

test('sound tab: FLAC forces 24 bit, 16fS and 32fS move FLAC to WAV, a refusal keeps the old choice', async () => {
  const fake = new FakeApi();
  fake.settings = { ...fake.settings, format: 'dsf', target: '16fs' };
  const { page, context } = await openPage(browser, fake, { hash: '#klang' });
  const posted = () => fake.calls('POST', '/api/settings').map(r => ({ format: r.body.format, bits: r.body.bits, target: r.body.target }));
  const choose = async (key, value, count) => {
    await page.click(`[data-key=${key}][data-arg="${value}"]`);
    await until(() => fake.calls('POST', '/api/settings').length === count, `settings post ${count}`);
    const body = fake.calls('POST', '/api/settings')[count - 1].body;
    await page.waitForFunction(b => S.settings && Object.keys(b).every(k => S.settings[k] === b[k]), body);
  };
  await page.waitForSelector('#p-klang [data-key=dsd]');
  assert.equal(await page.locator('[data-key=dsd][aria-checked=true]').innerText(), 'DSD128');
  await choose('format', 'flac', 1);
  await page.waitForSelector('[data-key=format][data-arg=wav][aria-checked=true]');
  assert.deepEqual(posted()[0], { format: 'wav', bits: 24, target: '16fs' });
  await choose('bits', '32', 2);
  await page.waitForSelector('[data-key=bits][data-arg="32"][aria-checked=true]');
  await choose('format', 'wav', 3);
  assert.deepEqual(posted()[2], { format: 'wav', bits: 32, target: '16fs' }, 'WAV keeps the bit depth');
  await choose('target', '8fs', 4);
  await page.waitForSelector('[data-key=target][data-arg="8fs"][aria-checked=true]');
  await choose('format', 'flac', 5);
  await page.waitForSelector('[data-key=format][data-arg=flac][aria-checked=true]');
  assert.deepEqual(posted()[4], { format: 'flac', bits: 24, target: '8fs' });
  assert.equal(await page.locator('[data-key=bits]').count(), 0, 'no bit depth for FLAC');
  await choose('target', '32fs', 6);
  await page.waitForSelector('[data-key=format][data-arg=wav][aria-checked=true]');
  assert.deepEqual(posted()[5], { format: 'wav', bits: 24, target: '32fs' });
  await choose('format', 'dsf', 7);
  assert.deepEqual(posted()[6], { format: 'dsf', bits: 24, target: '32fs' });
  await page.waitForSelector('#p-klang p:text("7. Ordnung · H∞ 1,45")');

  fake.on('POST', '/api/settings', () => ({ status: 400, json: { error: 'Bittiefe 24 oder 32' } }));
  await page.click('[data-key=gapless][data-arg=true]');
  await page.waitForSelector('#toast:text("Fehler: Bittiefe 24 oder 32")');
  assert.equal(await page.getAttribute('[data-key=gapless][data-arg=false]', 'aria-checked'), 'true');

  // arrow keys move to the next choice, wrapping round, and choose it
  fake.handlers.delete('POST /api/settings');
  await page.focus('[data-key=gain][data-arg=auto]');
  await page.keyboard.press('ArrowLeft');
  await page.waitForSelector('[data-key=gain][data-arg=none][aria-checked=true]');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.arg), 'none');
  await context.close();
});

test('sound tab: a stored dxd marks no rate; English tooltips and bound read with points', async () => {
  const fake = new FakeApi();
  fake.settings = { ...fake.settings, format: 'flac', target: 'dxd', gain: '-1.5' };
  fake.status.lang = 'en';
  const a = await openPage(browser, fake, { hash: '#klang' });
  await a.page.waitForSelector('[data-key=target]');
  assert.equal(await a.page.locator('[data-key=target][aria-checked=true]').count(), 0);
  assert.equal(await a.page.locator('[data-key=gain][aria-checked=true]').count(), 0);
  assert.equal(await a.page.getAttribute('[data-key=target][data-arg="32fs"]', 'title'), '1.41 / 1.54 MHz');
  assert.equal(await text(a.page, '[data-key=target][data-arg="2fs"]'), '2fS · 88.2…');
  assert.equal(await text(a.page, '[data-key=filter][data-arg=gentle] b'), 'Gentle (apodising)');
  await a.context.close();
  fake.settings = { ...fake.settings, format: 'dsf', dsd_order: 5, dsd_hinf: 1.5 };
  const b = await openPage(browser, fake, { hash: '#klang' });
  await b.page.waitForSelector('#p-klang p:text("order 5 · H∞ 1.5")');
  assert.equal(await b.page.getAttribute('[data-key=dsd][data-arg="512"]', 'title'), '22.6 / 24.6 MHz');
  await b.context.close();
});

test('setup tab: folders, picker, RAM-disk target mark by path components, save and refusal', async () => {
  const fake = new FakeApi();
  fake.setup.libraries = [{ ok: true, path: '/music' }, { ok: false, path: '/mnt/nas/gone' }];
  fake.setup.output = { disk: { free: 9.1e9, total: 16e9, used: 6.9e9 }, ok: true, path: '/mnt/ram2' };
  fake.ramdisk.disks = [{ path: '/mnt/ram', size: 8 * 2 ** 30 }, { path: '/mnt/ram2', size: null }, { path: '/dev/shm', size: 16.8e9 }];
  fake.dirs['/mnt'] = { dirs: [{ name: 'nas', path: '/mnt/nas' }, { name: 'ram', path: '/mnt/ram' }], parent: '/', path: '/mnt' };
  fake.dirs['/mnt/nas'] = { dirs: [], parent: '/mnt', path: '/mnt/nas' };
  const { page, context } = await openPage(browser, fake, { hash: '#setup' });
  await page.waitForSelector('#p-setup .libs');
  const rows = page.locator('#p-setup .libs').nth(1).locator('li');
  await until(async () => (await rows.count()) === 3, 'the RAM-disk rows');
  assert.equal(await rows.nth(0).locator('span').innerText(), '/mnt/ram · 8,0 GB');
  assert.equal(await rows.nth(0).locator('button').innerText(), 'Als Ziel übernehmen');
  assert.equal(await rows.nth(1).locator('.mk').innerText(), 'ist das Ziel');
  assert.equal(await rows.nth(2).locator('button').innerText(), 'Als Ziel übernehmen');
  const libs = page.locator('#p-setup .libs').first().locator('li small');
  assert.deepEqual(await libs.allInnerTexts(), ['erreichbar', 'nicht erreichbar']);
  assert.ok((await text(page, '#p-setup')).includes('/mnt/ram2: 6,9 von 16,0 GB belegt, frei 9,1 GB'));

  // add by typing, then by the picker; nothing is saved yet
  await page.fill('#f-add', '  /srv/musik  ');
  await page.press('#f-add', 'Enter');
  await page.click('[data-act=picker][data-arg=lib]');
  await page.waitForSelector('#picker');
  assert.ok((await text(page, '#picker')).includes('Laufwerke und Ordner auf musikpc'));
  assert.ok((await text(page, '#picker')).includes('Netzwerkfreigaben erst im Finder verbinden'));
  assert.equal(await page.isDisabled('#picker [data-act=take]'), true);
  await page.click('#picker [data-arg="/mnt"]');
  await page.waitForSelector('#picker :text("eine Ebene höher")');
  await page.click('#picker [data-arg="/mnt/nas"]');
  await page.waitForSelector('#picker :text("keine Unterordner")');
  await page.click('#picker [data-act=take]');
  await page.waitForSelector('#picker', { state: 'detached' });
  assert.deepEqual(await page.locator('#p-setup .libs').first().locator('li span').allInnerTexts(), ['/music', '/mnt/nas/gone', '/srv/musik', '/mnt/nas']);
  assert.deepEqual(await page.locator('#p-setup .libs').first().locator('li small').allInnerTexts(),
    ['erreichbar', 'nicht erreichbar', 'neu, wird beim Speichern geprüft', 'neu, wird beim Speichern geprüft']);
  await page.click('[data-act=picker][data-arg=arch]');
  await page.waitForSelector('#picker');
  assert.ok(await page.evaluate(() => {
    const cards = [...document.querySelectorAll('#p-setup > .card')];
    const archive = cards.findIndex(c => c.querySelector('[data-field=arch]'));
    return cards[archive + 1].id === 'picker';
  }), 'the archive picker sits right under the archive card');
  await page.click('#picker [data-arg="/mnt"]');
  await page.waitForSelector('#picker :text("eine Ebene höher")');
  await page.click('#picker [data-act=take]');
  assert.equal(await page.inputValue('[data-field=arch]'), '/mnt');
  assert.equal(fake.calls('POST', '/api/setup').length, 0);

  // a refused save keeps the edits and shows the reason
  fake.on('POST', '/api/setup', () => ({ status: 400, json: { error: 'das Ziel /mnt enthält den Musikordner /mnt/nas' } }));
  await page.fill('[data-field=out]', '/mnt');
  await page.click('[data-act=unlib][data-arg="1"]');
  await page.check('[data-field=archAuto]');
  await page.click('[data-act=savesetup]');
  await page.waitForSelector('#setupmsg.red:text("Fehler: das Ziel /mnt enthält den Musikordner /mnt/nas")');
  assert.deepEqual(fake.calls('POST', '/api/setup')[0].body,
    { libraries: ['/music', '/srv/musik', '/mnt/nas'], output: '/mnt', archiv: '/mnt', archiv_auto: true });
  assert.equal(await page.inputValue('[data-field=out]'), '/mnt');

  // "Als Ziel übernehmen" saves at once; success sends the library back to the music folders
  fake.handlers.delete('POST /api/setup');
  fake.on('POST', '/api/setup', req => ({ ...fake.setup, output: { disk: null, ok: true, path: req.body.output } }));
  const browses = fake.calls('GET', '/api/browse').length;
  await rows.nth(2).locator('button').click();
  await page.waitForSelector('#setupmsg:text("RAM-Disk ist jetzt das Ziel.")');
  assert.equal(fake.calls('POST', '/api/setup')[1].body.output, '/dev/shm');
  await until(() => fake.calls('GET', '/api/browse').slice(browses).some(r => r.query.path === ''), 'the library back at its start');
  assert.equal(await rows.nth(2).locator('.mk').innerText(), 'ist das Ziel');
  assert.equal(await rows.nth(0).locator('button').count(), 1);
  await context.close();
});

test('setup tab: the RAM-disk reply arriving while the user types keeps the field, its text and the caret', async () => {
  const fake = new FakeApi();
  let release;
  const held = new Promise(resolve => { release = resolve; });
  fake.on('GET', '/api/ramdisk', async (req, f) => { await held; return f.ramdisk; });
  const { page, context } = await openPage(browser, fake, { hash: '#setup' });
  await page.waitForSelector('#f-add');
  await page.click('[data-field=out]');
  await page.keyboard.press('End');
  await page.keyboard.type('/ne');
  release();
  await page.waitForSelector('#p-setup [data-act=ramtarget]');
  await page.keyboard.type('u');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.type('x');
  assert.equal(await page.inputValue('[data-field=out]'), '/mnt/ram/nexu');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.field), 'out');
  assert.equal(await page.evaluate(() => S.setup.out), '/mnt/ram/nexu');
  await context.close();
});

test('setup tab: /dev/shm is the target for /dev/shm/musik; language and appearance choices', async () => {
  const fake = new FakeApi();
  fake.setup.output = { disk: null, ok: true, path: '/dev/shm/musik' };
  fake.ramdisk.disks = [{ path: '/dev/shm', size: 16.8e9 }];
  const { page, context } = await openPage(browser, fake, { hash: '#setup' });
  await page.waitForSelector('#p-setup .mk:text("ist das Ziel")');
  assert.ok((await text(page, '#p-setup')).includes('/dev/shm/musik ist nicht erreichbar'), 'no disk figures: shown as unreachable');
  await page.click('[data-act=theme][data-arg=light]');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('theme'), document.documentElement.dataset.theme]), ['light', 'light']);
  await page.click('[data-act=theme][data-arg=system]');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('theme'), document.documentElement.dataset.theme]), ['system', 'dark']);
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await page.click('[data-act=theme][data-arg=dark]');
  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('theme'), document.documentElement.dataset.theme]), [null, 'dark']);
  const loads = fake.pageLoads;
  await page.click('[data-act=lang][data-arg=en]');
  await until(() => fake.pageLoads === loads + 1, 'the reload after the language choice');
  assert.deepEqual(fake.calls('POST', '/api/language').map(r => r.body), [{ path: 'en' }]);
  await page.waitForFunction(() => typeof S === 'object' && document.querySelector('#tabs [data-arg=setup] span').textContent === 'Setup');
  await context.close();
});

test('a stored light theme is applied by the head script, before the page script runs', async () => {
  const fake = new FakeApi();
  fake.page = pageText().replace(/<script>\n'use strict';[\s\S]*?<\/script>/, '');
  assert.ok(!fake.page.includes('function poll'), 'the page script is cut away');
  for (const [stored, scheme, want] of [['light', 'dark', 'light'], ['system', 'light', 'light'], ['system', 'dark', 'dark'], [null, 'light', 'dark']]) {
    const context = await browser.newContext({ colorScheme: scheme });
    if (stored) await context.addInitScript(v => localStorage.setItem('theme', v), stored);
    await fake.attach(context);
    const page = await context.newPage();
    await page.goto('http://tessarine.test/');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), want, `${stored} with a ${scheme} device`);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), want === 'light' ? 'rgb(245, 245, 247)' : 'rgb(18, 20, 23)');
    await context.close();
  }
});

const HOSTILE = ['<img src=x onerror=alert(1)>', '" onmouseover="alert(2)" x="', "' onfocus='alert(3)"];

test('texts from the server and the file system are shown as text and run nothing', async () => {
  const fake = new FakeApi();
  const [a, b, c] = HOSTILE;
  fake.status.host = a;
  fake.status.output = '/mnt/' + b;
  fake.status.archiv = true;
  fake.status.log = [a, b];
  fake.status.kopie = { done: 1, state: 'fehler', text: a, total: 2 };
  fake.status.queue = [job(1, 'fehler', { title: a, artist: b, album: c, message: a, target: b, path: '/music/' + b + '/x.flac' })];
  fake.browse[''] = { dirs: [{ name: a, path: '/music/' + a }, { name: b, path: '/music/' + b }], parent: null, path: '', tracks: [] };
  fake.browse['/music/' + b] = {
    dirs: [{ name: c, path: '/music/' + b + '/' + c }], name: b, parent: '/music/' + a, path: '/music/' + b,
    tracks: [{ album: a, artist: b, bits: 24, file: b + '.flac', no: a, path: '/music/' + b + '/' + b + '.flac', rate: 96000, seconds: 10, title: c },
      { album: b, artist: a, bits: 24, file: a + '.flac', no: '', path: '/music/' + b + '/' + a + '.flac', rate: 96000, seconds: 10, title: a }]
  };
  fake.on('GET', '/api/browse', req => (req.query.path === '/music/' + a ? { status: 400, json: { error: a } } : undefined));
  fake.searchHits = [{ name: a, path: '/music/' + b }];
  fake.output.items = [{ archived: false, dir: true, files: [a, b], name: b, path: '/mnt/ram/' + b, size: 1e9 }];
  fake.archive.items = [{ files: 1, name: a, on_ram: false, path: '/nas/' + c, size: 1e9 }];
  fake.setup.libraries = [{ ok: true, path: a }];
  fake.setup.config = b;
  fake.setup.output = { disk: null, ok: false, path: c };
  fake.setup.archive = { auto: true, disk: null, ok: false, path: a };
  fake.ramdisk.disks = [{ path: b, size: 1e9 }];
  fake.dirs[''] = { dirs: [{ name: a, path: b }], network: false, parent: null, path: '' };
  fake.dirs[b] = { dirs: [{ name: b, path: a }], parent: c, path: b };

  const context = await browser.newContext();
  await context.addInitScript(() => {
    window.__ran = [];
    window.alert = v => window.__ran.push(String(v));
  });
  await fake.attach(context);
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
  await page.goto('http://tessarine.test/');
  await page.waitForSelector('#bibl .ent');
  const seen = [];
  const visit = async () => {
    seen.push(await page.evaluate(() => document.body.innerText));
    for (const el of await page.$$('main button, main span, main b, main small')) await el.hover({ force: true, timeout: 500 }).catch(() => {});
    await page.keyboard.press('Tab');
  };
  await page.locator('#bibl .ent', { hasText: 'onmouseover' }).click();
  await page.waitForSelector('.album');
  assert.ok((await text(page, '#bibr')).includes(c));
  await visit();
  await page.click('.trail [data-arg=""]');
  await page.locator('#bibl .ent', { hasText: 'onerror' }).click();
  await page.waitForSelector('#bibl .red');
  assert.equal(await text(page, '#bibl .red'), a);
  await page.fill('#search', 'x');
  await page.waitForSelector('#bibl .ent small');
  await visit();
  for (const tab of ['queue', 'ram', 'setup']) {
    await page.click(`#tabs [data-arg=${tab}]`);
    await page.waitForSelector(`#p-${tab} .card`);
    await sleep(300);
    await visit();
  }
  await page.click('[data-act=picker][data-arg=lib]');
  await page.waitForSelector('#picker');
  await page.click('#picker .plist button');
  await page.waitForSelector('#picker .trail button >> nth=1');
  await visit();
  await page.click('#tabs [data-arg=ram]');
  await page.waitForSelector('#p-ram [data-act=delete]');
  await page.click('#p-ram [data-act=delete]');

  const report = await page.evaluate(() => ({
    ran: window.__ran,
    handlers: [...document.querySelectorAll('*')].filter(el => el.getAttributeNames().some(n => /^on/i.test(n))).map(el => el.outerHTML.slice(0, 80)),
    strayImages: [...document.querySelectorAll('img')].map(i => i.getAttribute('src')).filter(s => !s.startsWith('/api/cover?path=')),
    title: document.title
  }));
  assert.deepEqual(report.ran, []);
  assert.deepEqual(report.handlers, []);
  assert.deepEqual(report.strayImages, []);
  assert.equal(report.title, a + ' · Tessarine');
  const shown = seen.join('\n');
  for (const s of HOSTILE) assert.ok(shown.includes(s.trim()), `shown as text: ${s}`);
  assert.deepEqual(dialogs, [`„${b}“ von der RAM-Disk entfernen?`]);
  await context.close();
});

test('phone layout at 390 px: bottom tab bar with icons, 44 px targets', async () => {
  const fake = ramFake();
  fake.status.queue = [job(2, 'laeuft'), job(3, 'wartet')];
  fake.status.current = { eta: 60, fraction: 0.5, stage: 'DSD-Modulation' };
  const viewport = { width: 390, height: 844 };
  const { page, context } = await openPage(browser, fake, { viewport });
  await page.waitForSelector('#bibl .ent');
  const bar = await page.locator('#tabs').boundingBox();
  assert.ok(Math.abs(bar.y + bar.height - viewport.height) < 1, 'the tab bar sits at the bottom');
  const tabs = await page.locator('#tabs [role=tab]').evaluateAll(bs => bs.map(b => {
    const r = b.getBoundingClientRect(), icon = b.querySelector('svg').getBoundingClientRect(), word = b.querySelector('span').getBoundingClientRect();
    return { w: r.width, h: r.height, iconAbove: icon.bottom <= word.top + 1 && icon.width > 0 };
  }));
  assert.equal(tabs.length, 5);
  for (const tb of tabs) {
    assert.ok(Math.abs(tb.w - viewport.width / 5) < 1, 'five equal fields: ' + JSON.stringify(tabs));
    assert.ok(tb.h >= 44 && tb.iconAbove, JSON.stringify(tb));
  }
  // The name and the folder are left to screen readers: clipped to a pixel.
  const clipped = sel => page.locator(sel).evaluate(el => el.getBoundingClientRect().width <= 1 && getComputedStyle(el).clip !== 'auto');
  assert.equal(await clipped('.brand h1'), true);
  assert.equal(await clipped('#dlabel'), true);
  assert.equal(await page.locator('#dfig').isVisible(), false);
  assert.equal(await text(page, '#dfign'), '6,9 GB');
  assert.equal(await page.locator('#qlabel').isVisible(), false);
  assert.equal(await text(page, '#qn'), '2');
  for (const tab of ['bib', 'queue', 'ram', 'klang', 'setup']) {
    await page.click(`#tabs [data-arg=${tab}]`);
    await page.waitForSelector(`#p-${tab} .card`);
    assert.deepEqual(await phoneFaults(page, viewport.width), { small: [], wide: 0 }, `targets below 44 px or sideways scrolling in ${tab}`);
  }
  await context.close();
});
