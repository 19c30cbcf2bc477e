// The page for every screen and every eye, against a fake API: names of 300
// characters from the server and the disk keep the page within the window at 390
// and 1366 px, every touch target on a phone is at least 44 px high, and every
// visible text of both themes has the contrast WCAG AA asks for.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, openPage, openTabParts, job, phoneFaults, contrastFaults } from './support.mjs';
import { richFake } from './fixtures.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const TABS = ['bib', 'queue', 'ram', 'klang', 'setup'];

// One unbroken word of 300 characters, told apart by its first letters.
const long = tag => (tag + 'Überlanger_Name_ohne_jede_Lücke_').repeat(12).slice(0, 300);

// A server whose every name, path, tag, message and log line is 300 characters of one word.
function longFake() {
  const { fake } = richFake();
  const root = '/srv/' + long('Wurzel');
  const folder = root + '/' + long('Ordner');
  const album = folder + '/' + long('Album');
  fake.status.host = long('Rechner');
  fake.status.output = '/mnt/' + long('Ziel');
  fake.status.log = [long('Protokoll'), long('Zeile')];
  fake.status.kopie = { done: 1, state: 'laeuft', text: long('Kopie'), total: 3 };
  fake.status.queue = [
    job(1, 'fehler', { title: long('Titel'), artist: long('Interpret'), album: long('Album'), message: long('Meldung'), target: long('Ziel'), path: album + '/' + long('Datei') }),
    job(2, 'laeuft', { title: long('Läuft'), path: album + '/' + long('Datei2') })
  ];
  fake.status.current = { eta: 60, fraction: 0.5, stage: long('Stufe') };
  fake.browse[''] = { dirs: [{ name: root, path: root }], parent: null, path: '', tracks: [] };
  fake.browse[root] = { dirs: [{ name: long('Ordner'), path: folder }], name: long('Wurzel'), parent: null, path: root, tracks: [] };
  fake.browse[folder] = { dirs: ['A', 'B', 'C'].map(c => ({ name: long(c), path: folder + '/' + long(c) })), name: long('Ordner'), parent: root, path: folder, tracks: [] };
  fake.browse[album] = {
    dirs: [], name: long('Album'), parent: folder, path: album,
    tracks: [1, 2].map(i => ({
      album: long('Platte' + i), artist: long('Interpret' + i), bits: 24, file: long('Datei' + i), no: long('Nr'), path: album + '/' + i, rate: 96000, seconds: 100, title: long('Titel' + i)
    }))
  };
  fake.searchHits = [{ name: long('Treffer'), path: album }];
  fake.output.items = [{ archived: false, dir: true, files: [long('D1'), long('D2'), long('D3'), long('D4')], name: long('Ausgabe'), path: '/mnt/ram/' + long('Ausgabe'), size: 1e9 }];
  fake.archive.items = [{ files: 3, name: long('Archiv'), on_ram: false, path: '/nas/' + long('Archiv'), size: 2e9 }];
  fake.setup.libraries = [{ ok: true, path: root }, { ok: false, path: '/mnt/' + long('Weg') }];
  fake.setup.output = { disk: { free: 9e9, total: 16e9, used: 7e9 }, ok: true, path: fake.status.output };
  fake.setup.archive = { auto: true, disk: { free: 1e12, total: 2e12, used: 1e12 }, ok: true, path: '/nas/' + long('Archiv') };
  fake.setup.config = '/etc/' + long('Einrichtung');
  fake.ramdisk.disks = [{ path: '/mnt/' + long('Platte'), size: 2 ** 31 }];
  fake.dirs[''] = { dirs: [{ name: long('Laufwerk'), path: root }], network: false, parent: null, path: '' };
  fake.dirs[root] = { dirs: [{ name: long('Unterordner'), path: folder }], parent: '', path: root };
  return { fake, root, folder, album };
}

// Shows every view of the library (album card, tiles, list, music folders, search
// hits, a failed folder) and every tab with its log, notes and folder picker open,
// calling check(where) in each. The page starts at an album whose parent holds
// folders; `error` is the failure text of the folder that the search hit opens.
async function everyView(page, fake, check, error) {
  await page.waitForSelector('.album h2');
  await check('album card');
  await page.click('.trail button >> nth=1');
  await page.waitForSelector('#bibl .tile');
  await check('cover tiles');
  await page.click('[data-act=view][data-arg=list]');
  await page.waitForSelector('#bibl .list .ent');
  await check('folder list');
  await page.click('.trail [data-arg=""]');
  await page.waitForSelector('#bibl .home');
  await check('music folders');
  await page.fill('#search', 'x');
  await page.waitForSelector('#bibl .ent small');
  await check('search hits');
  const hit = fake.searchHits[0].path;
  fake.on('GET', '/api/browse', req => (req.query.path === hit ? { status: 400, json: { error } } : undefined));
  await page.click('#bibl .ent');
  await page.waitForSelector('#bibl .red');
  await check('a failed folder');
  for (const tab of TABS.slice(1)) {
    await openTabParts(page, tab);
    await check(tab);
  }
}

for (const width of [390, 1366]) {
  test(`names of 300 characters wrap: the page stays within a ${width} px window in every tab`, async () => {
    const { fake, album } = longFake();
    const { page, context, errors } = await openPage(browser, fake, { viewport: { width, height: 860 }, hash: '#bib=' + encodeURIComponent(album) });
    await everyView(page, fake, async where => assert.equal((await phoneFaults(page, width)).wide, 0, `the page is wider than the window: ${where}`), long('Fehler'));
    assert.deepEqual(errors.map(String), []);
    await context.close();
  });
}

test('phone: every button, link, checkbox, summary and field is at least 44 px high, in every tab and its open parts', async () => {
  const { fake, album } = richFake({ albums: 30 });
  fake.status.queue.push(job(5, 'fehler'), job(6, 'vorhanden'));
  fake.searchHits = [{ name: 'Miles Davis – Kind of Blue', path: album }];
  const viewport = { width: 390, height: 844 };
  const { page, context } = await openPage(browser, fake, { viewport, hash: '#bib=' + encodeURIComponent(album) });
  await everyView(page, fake, async where => assert.deepEqual((await phoneFaults(page, viewport.width)).small, [], `targets below 44 px: ${where}`), 'Pfad nicht gefunden');
  await context.close();
});

// Every text of every view, and of the states that bring colours of their own: a
// message, each job badge, cancelling, quiet mode, a failed copy, the WAV choices, a
// refused save, the header without a target.
async function contrastTour(page, fake) {
  const faults = [];
  const look = async where => {
    await page.waitForFunction(() => [...document.images].every(i => i.complete));
    for (const f of await contrastFaults(page)) faults.push({ where, ...f });
  };
  await page.waitForSelector('.album h2');
  await page.click('.tracks .add');
  await page.waitForSelector('#toast:not([hidden])');
  await look('album card with a message');
  await page.evaluate(() => { document.getElementById('toast').hidden = true; });
  await everyView(page, fake, look, 'Pfad nicht gefunden');
  fake.on('POST', '/api/setup', () => ({ status: 400, json: { error: 'das Ziel ist nicht erreichbar' } }));
  await page.click('[data-act=savesetup]');
  await page.waitForSelector('#setupmsg.red');
  await look('setup tab with a refusal');
  await page.click('#tabs [data-arg=klang]');
  await page.click('[data-key=format][data-arg=wav]');
  await page.waitForSelector('[data-key=bits]');
  await look('sound tab, WAV');
  await page.click('#tabs [data-arg=queue]');
  await page.evaluate(() => { S.cancelling = 2; drawQueue(true); });
  await look('queue, cancelling');
  fake.status.quiet = true;
  await page.evaluate(() => { S.cancelling = 0; return poll(); });
  await look('queue in quiet mode');
  fake.status.kopie = { done: 1, state: 'fehler', text: 'Kopieren fehlgeschlagen: kein Platz', total: 2 };
  await page.click('#tabs [data-arg=ram]');
  await page.waitForSelector('#p-ram .card.red');
  await look('RAM tab, a failed copy');
  fake.status.output = '';
  await page.evaluate(() => poll());
  await page.waitForSelector('#hline:not([hidden])');
  await look('header without a target');
  return faults;
}

for (const theme of ['dark', 'light']) {
  test(`contrast, ${theme} theme: every visible text reaches 4.5:1 on its background (3:1 when large)`, async () => {
    const { fake, album } = richFake({ albums: 30 });
    fake.status.queue.push(job(5, 'fehler', { message: 'Datei nicht lesbar' }), job(6, 'vorhanden', { message: 'liegt schon im Ziel' }));
    fake.ramdisk.disks = [{ path: '/dev/shm', size: 16.8e9 }, { path: '/mnt', size: 16e9 }];
    fake.searchHits = [{ name: 'Miles Davis – Kind of Blue', path: album }];
    const { page, context } = await openPage(browser, fake, {
      colorScheme: theme, storage: theme === 'light' ? { theme: 'light' } : undefined,
      viewport: { width: 1280, height: 1000 }, hash: '#bib=' + encodeURIComponent(album)
    });
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), theme);
    const faults = await contrastTour(page, fake);
    assert.deepEqual(faults, [], faults.map(f => `${f.where}: „${f.text}“ ${f.fg} on ${f.bg}: ${f.ratio} < ${f.need}`).join('\n'));
    await context.close();
  });
}
