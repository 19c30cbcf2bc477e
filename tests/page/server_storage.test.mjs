// The RAM-disk, sound and setup tabs and the first visit of an English browser,
// against the real tessarine-server with the tagged test library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startServer, openServer, testLibrary, scratchDir, ramDir, until, attr, watchTexts } from './support.mjs';

let browser, lib;
before(async () => { browser = await launchBrowser(); lib = testLibrary(); });
after(async () => { await browser?.close(); });

const texts = (page, selector) => page.locator(selector).allInnerTexts();
const readSetup = server => JSON.parse(fs.readFileSync(server.config, 'utf8'));

// Queues `paths` through the API and waits until no job is active any more.
async function convert(server, paths) {
  await server.json('/api/queue', { paths });
  await until(async () => (await server.json('/api/status')).queue.every(j => j.state === 'fertig'), 'the conversion', 30000);
}

test('RAM tab after a conversion: gauge in the cover colour, save to the archive with its progress, delete with confirm, load back', async () => {
  const out = ramDir('tessarine-ram-');
  const arch = scratchDir('tessarine-archiv-');
  const server = await startServer({ setup: { libraries: [lib.musik], output: out, archiv: arch, archiv_auto: false } });
  try {
    const name = 'Anna Berg – Morgenlicht';
    await convert(server, [lib.album(name)]);
    // A large extra beside the results makes the copy into the archive last long enough to be seen.
    fs.writeFileSync(path.join(out, name, 'booklet.pdf'), Buffer.alloc(64 << 20, 7));
    const size = fs.readdirSync(path.join(out, name)).reduce((sum, f) => sum + fs.statSync(path.join(out, name, f)).size, 0);

    const { page, context, errors, dialogs, answer } = await openServer(browser, server, { hash: '#ram' });
    await page.waitForSelector('#gauge i');
    assert.equal(await page.innerText('#p-ram h2'), 'Im Speicher ' + path.basename(out));
    const segment = `#gauge i${attr('title', `${name} · ${Math.round(size / 1e6)} MB`)}`;
    await page.waitForFunction(s => /^rgb\(/.test(document.querySelector(s)?.style.background || ''), segment);
    const colour = await page.$eval(segment, el => el.style.background.match(/\d+/g).map(Number));
    assert.ok(colour[0] > colour[2] + 60, 'the amber of the cover, not a colour from the name: ' + colour);
    const width = await page.$eval(segment, el => parseFloat(el.style.width));
    // On a big drive that holds much else, the gauge compares the albums with the free space only.
    const disk = (await server.json('/api/output')).disk;
    const shared = disk.used - size > 3 * size && disk.used - size > 1e9;
    const total = shared ? size + disk.free : disk.total;
    assert.ok(Math.abs(width - 100 * size / total) < 0.01, `segment width ${width} % of ${total} bytes`);
    assert.match(await page.innerText('#gcapl'), shared ? /^1 Album · \d+,\d GB$/ : /^1 Album · \d+,\d von \d+,\d GB$/);
    assert.match(await page.innerText('#gcapr'), /^frei \d+,\d GB, Platz für etwa \d+ (Stunden|Minuten)$/);
    assert.deepEqual(await texts(page, '#glegend > span'), [name]);
    assert.deepEqual(await texts(page, '#p-ram .item .t small'),
      ['3 Dateien: 01 Erstes Licht.dsf, 02 Tau.dsf, 03 Über den Feldern.dsf', `${Math.round(size / 1e6)} MB`]);
    assert.match(await page.innerText('#p-ram > .card p.muted'), /Was im Archiv liegt, lädst Du unten mit einem Tipp zurück\.$/);
    assert.equal(await page.innerText('#p-ram h2 >> nth=1'), 'Archiv');
    assert.equal(await page.innerText('#p-ram .card.muted'), 'Im Archiv liegt noch nichts.');

    const copyLine = await watchTexts(page, '#p-ram .note');
    await page.click('#p-ram [data-act=save]');
    // The end of a copy redraws the tab once, with the copy's final text.
    const copyEnd = text => page.waitForSelector(`#p-ram > .card:not(.item) >> text="${text}"`, { timeout: 20000 });
    await copyEnd(`„${name}“ ins Archiv: fertig`);
    const saveMark = '#p-ram .item:has([data-act=delete]) .mk';
    assert.equal(await page.innerText(saveMark), 'im Archiv');
    const progress = (await copyLine()).filter(s => s.startsWith(`„${name}“ ins Archiv … `));
    assert.ok(progress.length > 0 && progress.every(s => /… \d+ %$/.test(s)), 'the copy progress was shown: ' + progress);
    assert.deepEqual(fs.readdirSync(path.join(arch, name)).sort(),
      ['01 Erstes Licht.dsf', '02 Tau.dsf', '03 Über den Feldern.dsf', 'booklet.pdf', 'cover.jpg']);
    await page.waitForSelector('#p-ram .item >> text=liegt auf der RAM-Disk');
    assert.equal(await page.innerText(`#p-ram .item:has([data-act=delete]) small >> nth=0`), '3 Dateien: 01 Erstes Licht.dsf, 02 Tau.dsf, 03 Über den Feldern.dsf');

    answer.yes = false;
    await page.click('#p-ram [data-act=delete]');
    assert.deepEqual(dialogs, [`„${name}“ von der RAM-Disk entfernen?`]);
    assert.ok(fs.existsSync(path.join(out, name)), '"no" keeps the album');
    answer.yes = true;
    await page.click('#p-ram [data-act=delete]');
    await page.waitForSelector('#p-ram .card.muted >> text=Die RAM-Disk ist leer.');
    assert.equal(fs.existsSync(path.join(out, name)), false);
    assert.deepEqual(await texts(page, '#p-ram [data-act=load]'), ['Auf die RAM-Disk laden']);

    await page.click('#p-ram [data-act=load]');
    await copyEnd(`„${name}“ auf die RAM-Disk: fertig`);
    assert.equal(await page.innerText(saveMark), 'im Archiv');
    assert.deepEqual(fs.readdirSync(path.join(out, name)).sort(), fs.readdirSync(path.join(arch, name)).sort());
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('sound tab: every choice reaches GET /api/settings and the setup file, and shows after a reload', async () => {
  const out = scratchDir('tessarine-out-');
  const server = await startServer({ args: ['-l', lib.musik, '-o', out] });
  try {
    const { page, context, errors } = await openServer(browser, server, { hash: '#klang' });
    const choose = async (key, value) => {
      const button = `[data-key=${key}]${attr('data-arg', String(value))}`;
      await page.click(button);
      await page.waitForSelector(button + '[aria-checked=true]');
      return server.json('/api/settings');
    };
    assert.equal(await page.getAttribute('[data-key=format][data-arg=dsf]', 'aria-checked'), 'true');
    assert.equal(await page.innerText('#p-klang p:has-text("Ordnung")'), '7. Ordnung · H∞ 1,45');
    let s = await choose('dsd', 256);
    assert.equal(s.dsd, 256);
    s = await choose('format', 'flac');
    assert.deepEqual([s.format, s.bits], ['flac', 24]);
    s = await choose('target', '16fs');
    assert.deepEqual([s.format, s.bits, s.target], ['wav', 24, '16fs'], 'FLAC goes up to 384 kHz only: WAV');
    s = await choose('bits', 32);
    assert.equal(s.bits, 32);
    s = await choose('family', '48k');
    s = await choose('filter', 'steep');
    s = await choose('gain', '-3');
    s = await choose('noise_shaping', false);
    s = await choose('dither', false);
    s = await choose('gapless', true);
    const expected = { bits: 32, dither: false, dsd: 256, dsd_hinf: 1.45, dsd_order: 7, family: '48k', filter: 'steep', format: 'wav',
      gain: '-3', gapless: true, noise_shaping: false, target: '16fs' };
    assert.deepEqual(s, expected);
    assert.deepEqual({ ...readSetup(server).klang }, expected);
    await page.reload();
    await page.waitForSelector('[data-key=format][data-arg=wav][aria-checked=true]');
    const marked = await page.locator('#p-klang [aria-checked=true]').evaluateAll(bs => bs.map(b => b.dataset.key + '=' + b.dataset.arg));
    assert.deepEqual(marked, ['format=wav', 'target=16fs', 'family=48k', 'bits=32', 'filter=steep', 'gain=-3', 'noise_shaping=false',
      'dither=false', 'gapless=true']);
    await page.click('#tabs [data-arg=bib]');
    await page.waitForSelector('#bibr .card b');
    assert.equal(await page.innerText('#bibr .card b'), 'PCM 16fS · WAV 32 Bit, 48er-Familie');
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('setup tab: folders chosen with the picker are saved; a target holding a music folder is refused with its message', async () => {
  const out = scratchDir('tessarine-setup-', '/dev/shm');
  const archParent = scratchDir('tessarine-archiv-');
  fs.mkdirSync(path.join(archParent, 'Tessarine-Archiv'));
  const server = await startServer({ args: ['-l', lib.musik, '-o', out] });
  try {
    const { page, context, errors } = await openServer(browser, server, { hash: '#setup' });
    await page.waitForSelector('#p-setup .card:has(#f-add) .libs li');
    assert.deepEqual(await texts(page, '#p-setup .card:has(#f-add) .libs li >> nth=0'), [`${lib.musik}\nerreichbar\nEntfernen`]);
    assert.match(await page.innerText('#p-setup .card:has([data-field=out]) p.muted >> nth=1'), new RegExp(`^${out}: \\d+,\\d von \\d+,\\d GB belegt, frei \\d+,\\d GB$`));
    await page.waitForSelector('#p-setup [data-act=ramtarget], #p-setup .libs .mk');
    assert.ok((await texts(page, '#p-setup .libs li')).some(s => s.startsWith('/dev/shm') && s.endsWith('ist das Ziel')), 'the RAM disk that holds the target');
    // One row per mount point (containers often list /dev/shm twice in /proc/mounts);
    // a size below 10 GB with one decimal.
    const disks = (await texts(page, '#p-setup .card:has(> h2:text-is("RAM-Disk")) .libs li > span')).map(s => /^(.*?)(?: · (\d+(?:,\d)?) GB)?$/.exec(s));
    assert.deepEqual(disks.map(m => m[1]), [...new Set(disks.map(m => m[1]))], 'each mount point once');
    for (const [row, , size] of disks) assert.ok(size === undefined || size.includes(',') || Number(size) >= 10, row);

    // The music folder through the picker, opened at the text of the add field.
    await page.fill('#f-add', lib.root);
    await page.click('[data-act=picker][data-arg=lib]');
    await page.waitForSelector('#picker');
    assert.equal(await page.innerText('#picker h3'), 'Musikordner auswählen');
    assert.equal(await page.innerText('#picker p b'), lib.root);
    assert.deepEqual(await texts(page, '#picker .plist button'), ['Musik', 'Sammlung']);
    const at = folder => page.waitForFunction(p => document.querySelector('#picker p b')?.innerText === p, folder);
    await page.click(`#picker .plist button${attr('data-arg', lib.sammlung)}`);
    await at(lib.sammlung);
    await page.click(`#picker .plist button${attr('data-arg', path.join(lib.sammlung, 'Alpha'))}`);
    await at(path.join(lib.sammlung, 'Alpha'));
    assert.equal(await page.innerText('#picker .plist'), 'keine Unterordner');
    await page.click('#picker .trail button >> text=eine Ebene höher');
    await at(lib.sammlung);
    await page.click('[data-act=take]');
    await page.waitForSelector('#picker', { state: 'detached' });
    assert.deepEqual(await texts(page, '#p-setup .card:has(#f-add) .libs li span'), [lib.musik, lib.sammlung]);
    assert.equal(await page.innerText('#p-setup .card:has(#f-add) .libs li:nth-child(2) small'), 'neu, wird beim Speichern geprüft');

    // The archive through its picker: the start list first, then the folder typed in the field.
    await page.click('[data-act=picker][data-arg=arch]');
    await page.waitForSelector('#picker');
    assert.match(await page.innerText('#picker p b'), /^Laufwerke und Ordner auf \S+$/);
    assert.equal(await page.isDisabled('[data-act=take]'), true);
    assert.equal(await page.$eval('#picker', el => el.previousElementSibling.querySelector('[data-field]').dataset.field), 'arch',
      'the picker sits under the archive card');
    await page.click('[data-act=unpick]');
    await page.fill('[data-field=arch]', archParent);
    await page.click('[data-act=picker][data-arg=arch]');
    await page.click(`#picker .plist button${attr('data-arg', path.join(archParent, 'Tessarine-Archiv'))}`);
    await page.waitForFunction(() => document.querySelector('#picker p b')?.innerText.endsWith('/Tessarine-Archiv'));
    await page.click('[data-act=take]');
    assert.equal(await page.inputValue('[data-field=arch]'), path.join(archParent, 'Tessarine-Archiv'));
    assert.equal(fs.existsSync(server.config), false, 'nothing saved yet');
    await page.check('[data-field=archAuto]');

    await page.click('[data-act=savesetup]');
    await page.waitForFunction(() => document.querySelector('#setupmsg')?.innerText.startsWith('Gespeichert'));
    assert.equal(await page.innerText('#setupmsg'), 'Gespeichert. Die Bibliothek zeigt jetzt die neuen Ordner.');
    assert.deepEqual(await texts(page, '#p-setup .card:has(#f-add) .libs li small >> nth=1'), ['erreichbar']);
    assert.match(await page.innerText('#p-setup .card:has([data-field=arch]) p.muted >> nth=1'), /Tessarine-Archiv: frei \d+,\d GB$/);
    const saved = readSetup(server);
    assert.deepEqual([saved.libraries, saved.output, saved.archiv, saved.archiv_auto],
      [[lib.musik, lib.sammlung], out, path.join(archParent, 'Tessarine-Archiv'), true]);
    assert.equal((await server.json('/api/status')).archiv, true);
    assert.equal(await page.innerText('#p-setup > p.muted'),
      `Gespeichert wird in ${server.config}. Die Angaben in „Tessarine starten.bat“ gelten nur beim allerersten Start.`);

    // A target that contains a music folder: refused, the edits stay.
    await page.fill('[data-field=out]', lib.root);
    await page.click('[data-act=savesetup]');
    await page.waitForSelector('#setupmsg.red');
    assert.equal(await page.innerText('#setupmsg'),
      `Fehler: das Ziel ${lib.root} enthält den Musikordner ${lib.musik}. Bitte ein eigenes Ziel wählen, z. B. die RAM-Disk`);
    assert.equal(await page.inputValue('[data-field=out]'), lib.root);
    assert.equal(readSetup(server).output, out);

    await page.click('#tabs [data-arg=bib]');
    await page.waitForFunction(() => document.querySelectorAll('#bibl .home').length === 2);
    assert.deepEqual(await texts(page, '#bibl .ent b'), [lib.musik, lib.sammlung]);
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('an English browser on a fresh server: one language POST, the page and the server turn English', async () => {
  const server = await startServer({ args: ['-l', lib.musik, '-o', scratchDir('tessarine-out-')] });
  try {
    assert.equal((await server.json('/api/status')).lang_set, false);
    const posts = [];
    const context = await browser.newContext({ locale: 'en-GB' });
    context.on('request', r => { if (r.method() === 'POST') posts.push([new URL(r.url()).pathname, r.postData()]); });
    const page = await context.newPage();
    await page.goto(server.url + '/');
    await page.waitForFunction(() => document.querySelector('#tabs [data-arg=bib] span').innerText === 'Library');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.deepEqual(await texts(page, '#tabs [role=tab] span'), ['Library', 'Queue', 'RAM disk', 'Sound', 'Setup']);
    await page.waitForSelector('#bibr .card h2');
    assert.equal(await page.innerText('#bibr .card h2'), 'Welcome');
    const st = await server.json('/api/status');
    assert.deepEqual([st.lang, st.lang_set], ['en', true]);
    assert.equal(readSetup(server).sprache, 'en');
    await page.click('#tabs [data-arg=ram]');
    await page.waitForSelector('#gcapl');
    assert.match(await page.innerText('#gcapl'), /^0 albums · /);
    await page.reload();
    await page.waitForFunction(() => S.status && S.lang === 'en');
    await page.waitForTimeout(1200);
    assert.deepEqual(posts, [['/api/language', '{"path":"en"}']]);

    // Back to German through the setup tab's language card: the page reloads in German.
    await page.click('#tabs [data-arg=setup]');
    await page.click('[data-act=lang][data-arg=de]');
    await page.waitForFunction(() => document.querySelector('#tabs [data-arg=bib] span').innerText === 'Bibliothek');
    assert.equal(await page.getAttribute('html', 'lang'), 'de');
    assert.equal((await server.json('/api/status')).lang, 'de');
    assert.equal(readSetup(server).sprache, 'de');
    assert.deepEqual(posts, [['/api/language', '{"path":"en"}'], ['/api/language', '{"path":"de"}']]);
    await context.close();
  } finally {
    await server.stop();
  }
});
