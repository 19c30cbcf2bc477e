// The library and queue tabs against the real tessarine-server, with the tagged
// test library of tests/data/make_page_library.sh: queueing an album until every
// job is done, quiet mode and cancelling, search, the cover and list views with the
// A–Z bar, hostile folder names from the file system, and the phone layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, pageText, startServer, openServer, recordingProxy, testLibrary, scratchDir, until, attr, watchTexts, sleep, phoneFaults } from './support.mjs';

let browser, lib;
before(async () => { browser = await launchBrowser(); lib = testLibrary(); });
after(async () => { await browser?.close(); });

const texts = (page, selector) => page.locator(selector).allInnerTexts();
// An earlier message may still be in view: wait for this one.
const toastSays = (page, message) => page.waitForFunction(m => {
  const el = document.getElementById('toast');
  return !el.hidden && el.innerText === m;
}, message);
const open = (page, folder) => page.click(`#bibl [data-act=open]${attr('data-arg', folder)}`);

async function serverWithLibrary() {
  const out = scratchDir('tessarine-out-');
  const server = await startServer({ args: ['-l', lib.musik, '-l', lib.sammlung, '-o', out] });
  return { server, out };
}

// Waits until the server's queue satisfies `fn` and returns the status reply.
const queueUntil = (server, fn, what, timeoutMs = 30000) =>
  until(async () => { const st = await server.json('/api/status'); return fn(st.queue, st) && st; }, what, timeoutMs);

test('an album queued from the library tab: every job reaches "fertig" in the queue tab', async () => {
  const { server, out } = await serverWithLibrary();
  const proxy = await recordingProxy(server);
  try {
    const { page, context, errors } = await openServer(browser, { url: proxy.url });
    assert.equal(await (await fetch(server.url + '/')).text(), pageText(), 'the server serves the page file as it is');
    assert.deepEqual(await texts(page, '#bibl .ent b'), [lib.musik, lib.sammlung]);
    assert.equal(await page.locator('#bibl .home').count(), 2, 'music folders carry the house symbol');
    await open(page, lib.musik);
    await page.waitForSelector('#bibl .tile');
    const album = lib.album('Anna Berg – Morgenlicht');
    await open(page, album);
    await page.waitForSelector('.album h2');
    assert.deepEqual(await texts(page, '.album .meta small'), ['Anna Berg', '44,1 kHz · 16 Bit · 3 Stücke · 0:01', 'Ziel: DSD128 als DSF ändern']);
    assert.equal(await page.innerText('.album h2'), 'Morgenlicht');
    assert.deepEqual(await texts(page, '.tracks .tt'), ['Erstes Licht', 'Tau', 'Über den Feldern']);
    assert.deepEqual(await texts(page, '.tracks .no'), ['1', '2', '3']);
    assert.deepEqual(await texts(page, '.trail > *'), ['Bibliothek', '›', 'Musik', '›', 'Anna Berg – Morgenlicht']);
    await page.waitForFunction(() => document.querySelector('.album .cv img')?.naturalWidth === 240);

    await page.click('[data-act=enqueue].go');
    await toastSays(page, '3 Stücke in der Warteschlange');
    await page.waitForSelector('.tracks .mk');
    assert.deepEqual(await texts(page, '.tracks .mk'), ['in Liste', 'in Liste', 'in Liste']);

    await page.click('#tabs [data-arg=queue]');
    await page.waitForFunction(() => [...document.querySelectorAll('#p-queue .badge')].map(b => b.innerText).join() === 'fertig,fertig,fertig',
      null, { timeout: 30000 });
    assert.deepEqual(await texts(page, '.job .jm b'), ['Über den Feldern', 'Tau', 'Erstes Licht'], 'newest first');
    assert.deepEqual(await texts(page, '.job .jm small'), Array(3).fill('Anna Berg · Morgenlicht · DSD128'));
    for (const step of await texts(page, '.job .step')) assert.match(step, /^\d+ s gerechnet · [-+]?\d+[.,]\d dB$/);
    assert.equal(await page.locator('.job .pb.teal i[style*="width:100%"]').count(), 3);
    assert.equal(await page.innerText('#qn'), '', 'no active job is counted');
    await page.click('#logbox summary');
    assert.match(await page.innerText('#qlog'), /fertig in [\d.]+ s → .*03 Über den Feldern\.dsf/);
    const results = fs.readdirSync(path.join(out, 'Anna Berg – Morgenlicht')).filter(n => n.endsWith('.dsf')).sort();
    assert.deepEqual(results, ['01 Erstes Licht.dsf', '02 Tau.dsf', '03 Über den Feldern.dsf']);

    // Queued again once the results exist: three jobs that are "schon da"; hidden, then cleared.
    await page.click('#tabs [data-arg=bib]');
    await page.click('[data-act=enqueue].go');
    await page.click('#tabs [data-arg=queue]');
    await page.waitForFunction(() => [...document.querySelectorAll('#p-queue .badge')].filter(b => b.innerText === 'schon da').length === 3);
    await page.check('[data-act=hide]');
    assert.equal(await page.innerText('#p-queue .card.muted'), '6 erledigte Stücke ausgeblendet');
    await page.uncheck('[data-act=hide]');
    await page.click('[data-act=clear]');
    await page.waitForSelector('#p-queue .card.muted');
    assert.equal(await page.innerText('#p-queue .card.muted'), 'Noch nichts in der Warteschlange. In der Bibliothek ein Album oder Stück antippen.');
    assert.deepEqual((await server.json('/api/status')).queue, []);

    // A single track through its "+".
    await page.click('#tabs [data-arg=bib]');
    await page.click('.trail button >> nth=1');
    await open(page, lib.album('Querbeet'));
    await page.waitForSelector('.tracks .add');
    assert.equal(await page.innerText('.album .meta small'), 'Verschiedene', 'two artists');
    await page.click('.tracks li:nth-child(2) .add');
    await toastSays(page, '1 Stück in der Warteschlange');
    await page.waitForSelector('.tracks .mk');
    assert.deepEqual(await texts(page, '.tracks .mk'), ['in Liste']);
    await queueUntil(server, q => q.length === 1 && q[0].state === 'fertig' && q[0].title === 'Winter', 'the single track');
    assert.deepEqual(errors.map(String), []);
    await context.close();
    // The page asks for nothing but itself and the API, not even a tab icon.
    assert.deepEqual(proxy.requests.filter(r => !/^(GET \/|(GET|POST) \/api\/[a-z/]+(\?.*)?)$/.test(r)), []);
    assert.ok(proxy.requests.some(r => r.startsWith('GET /api/cover?path=')));
  } finally {
    await proxy.close();
    await server.stop();
  }
});

test('quiet mode holds a running DSD job, which is cancelled through its confirm dialog; quiet mode off again', async () => {
  const { server, out } = await serverWithLibrary();
  try {
    const album = lib.album('Lange Nacht');
    const { page, context, errors, dialogs, answer } = await openServer(browser, server, { hash: '#bib=' + encodeURIComponent(album) });
    await page.waitForSelector('.album h2');
    await page.click('[data-act=enqueue].go');
    await queueUntil(server, q => q[1]?.state === 'laeuft', 'the long job to run', 10000);
    await page.click('#quiet');
    await page.waitForSelector('#quiet[aria-pressed=true]');
    assert.equal(await page.innerText('#qlabel'), 'Ruhemodus an');
    assert.equal(await page.innerText('#quietnote'),
      'Ruhemodus: Es wird gehört. Neue Aufträge warten, ein laufender Modulator pausiert – jetzt wird nichts gerechnet.');
    assert.equal((await server.json('/api/status')).quiet, true);

    await page.click('#tabs [data-arg=queue]');
    // Held: the server reports both channels' modulators waiting out quiet mode
    // ("Modulator" counts the channels of a stereo track together). Until then a
    // modulator may still be on its way to its next step, however long a loaded
    // machine makes it take, and the fraction may still move.
    const { fraction } = await until(async () => {
      const c = (await server.json('/api/status')).current;
      return c?.stage === 'Modulator' && c.held === 2 && c;
    }, 'both modulators held', 60000);
    const held = `Modulator ${Math.round(fraction * 100)} %`;
    await page.waitForFunction(t => document.querySelector('.job .step')?.innerText === t, held);
    // Two more polls of the page show the same.
    await page.evaluate(() => { window.__polls = 0; const plain = poll; poll = async () => { const r = await plain(); window.__polls++; return r; }; });
    await page.waitForFunction(() => window.__polls >= 2);
    assert.equal(await page.innerText('.job .step'), held, 'the page shows the held modulator');
    assert.equal((await server.json('/api/status')).current.fraction, fraction, 'the server\'s fraction stands still');
    assert.equal(await page.innerText('.job .badge'), 'pausiert');
    assert.equal(await page.innerText('.job .time'), 'pausiert');
    assert.equal(await page.innerText('#qn'), '1');

    // The RAM tab draws the album of the running job with moving stripes.
    await page.click('#tabs [data-arg=ram]');
    await page.waitForSelector('#gauge i.run');
    assert.match(await page.getAttribute('#gauge i.run', 'title'), /^Lange Nacht · \d+ MB$/);
    await page.click('#tabs [data-arg=queue]');

    const seen = await watchTexts(page, '.job');
    answer.yes = true;
    await page.click('.job .cnc');
    await page.waitForSelector('.job .cnc', { state: 'detached', timeout: 15000 });
    assert.deepEqual(dialogs, ['Dieses Stück abbrechen? Das bisher Gerechnete geht verloren.']);
    assert.ok((await seen()).some(s => s.includes('bricht ab …') && s.endsWith(':disabled')), 'cancelling, button disabled: ' + (await seen()).join(' | '));
    assert.deepEqual(await texts(page, '.job .jm b'), ['Dämmerung'], 'the cancelled job has left the queue');
    const st = await server.json('/api/status');
    assert.deepEqual(st.queue.map(j => [j.title, j.state]), [['Dämmerung', 'fertig']]);
    assert.match(st.log.join('\n'), /abgebrochen: .*02 Lange Nacht/);
    assert.deepEqual(fs.readdirSync(path.join(out, 'Lange Nacht')), ['01 Dämmerung.dsf'], 'neither a result nor a part file of the cancelled job');

    await page.click('#quiet');
    await page.waitForSelector('#quiet[aria-pressed=false]');
    assert.equal(await page.innerText('#qlabel'), 'Ruhemodus aus');
    assert.equal(await page.locator('#quietnote').isVisible(), false);
    assert.equal((await server.json('/api/status')).quiet, false);
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('search finds a folder by words of its name and opens the hit; the window title and a failure text', async () => {
  const out = scratchDir('tessarine-out-');
  const server = await startServer({ args: ['-l', lib.musik, '-o', out, '--host-name', 'wohnzimmer'] });
  try {
    const { page, context } = await openServer(browser, server);
    assert.equal(await page.title(), 'wohnzimmer · Tessarine');
    // A route without an answer: the failure text is the HTTP status text.
    assert.equal(await page.evaluate(() => api('/api/nowhere').then(() => '', e => e.message)), 'Not Found');
    await page.fill('#search', 'morgen ber');
    await page.waitForSelector('#bibl .ent small');
    assert.equal(await page.innerText('#bibl p.muted'), '1 Treffer');
    const album = lib.album('Anna Berg – Morgenlicht');
    assert.deepEqual(await texts(page, '#bibl .ent .t'), [`Anna Berg – Morgenlicht\n${album}`]);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
    await open(page, album);
    await page.waitForSelector('.album h2');
    assert.equal(await page.innerText('.album h2'), 'Morgenlicht');
    assert.equal(await page.inputValue('#search'), '');
    await page.fill('#search', 'keinsolcherordner');
    await page.waitForFunction(() => document.querySelector('#bibl p.muted')?.innerText === '0 Treffer');
    await context.close();
  } finally {
    await server.stop();
  }
  await assert.rejects(fetch(server.url + '/api/status'), 'the server has ended');
});

test('library: cover tiles and list, the A–Z bar, covers and initial letters', async () => {
  const { server } = await serverWithLibrary();
  try {
    const { page, context, errors } = await openServer(browser, server, { hash: '#bib=' + encodeURIComponent(lib.musik) });
    await page.waitForSelector('#bibl .tile');
    assert.equal(await page.innerText('.bar2 > span'), '6 Ordner');
    assert.equal(await page.locator('.az').count(), 0, 'no A–Z bar for 6 folders');
    const tile = name => `#bibl .tile${attr('data-arg', lib.album(name))}`;
    await page.waitForFunction(s => document.querySelector(s + ' img')?.naturalWidth === 240, tile('Carl Dorn – Nachtfahrt'));
    await page.waitForFunction(s => !document.querySelector(s + ' img'), tile('Querbeet'));
    assert.equal(await page.innerText(tile('Querbeet') + ' .cv'), 'Q', 'no cover: the initial letter');

    await page.click('.trail [data-arg=""]');
    await open(page, lib.sammlung);
    await page.waitForSelector('#bibl .tile');
    assert.equal(await page.innerText('.bar2 > span'), '27 Ordner');
    const tops = await page.locator('#bibl .tile').evaluateAll(ts => ts.slice(0, 6).map(t => Math.round(t.getBoundingClientRect().top)));
    assert.equal(new Set(tops.slice(0, 5)).size, 1, 'five tiles in a row');
    assert.notEqual(tops[5], tops[0]);
    const letters = await page.locator('.az button').evaluateAll(bs => bs.map(b => b.innerText + (b.disabled ? '-' : '')).join(' '));
    assert.equal(letters, '# A B C D E F G H I J K L M N O P Q R S T U V W X- Y Z');
    await page.click('.az [data-arg=Z]');
    await page.waitForFunction(() => {
      const z = document.querySelector('#bibl [data-az=Z]').getBoundingClientRect();
      const bar = document.querySelector('.az').getBoundingClientRect();
      return window.scrollY > 0 && z.top >= bar.bottom - 1 && z.bottom <= innerHeight;
    });
    assert.equal(await page.innerText('#bibl [data-az=Z] .n'), 'Zulu');
    const names = await texts(page, '#bibl .tile .n');
    assert.deepEqual([names[0], names[1], names[25], names[26]], ['7 Zwerge', 'Alpha', 'Zulu', 'Ähre'], 'the server\'s name order');

    await page.click('[data-act=view][data-arg=list]');
    await page.waitForSelector('#bibl .list .ent');
    assert.equal(await page.locator('#bibl .list .ent').count(), 27);
    assert.equal(await page.locator('#bibl .tile').count(), 0);
    await page.reload();
    await page.waitForSelector('#bibl .list .ent'); // the page opens at its link, the music folder, now as a list
    await page.click('.trail [data-arg=""]');
    await open(page, lib.sammlung);
    await page.waitForSelector('#bibl .list .ent');
    assert.equal(await page.getAttribute('[data-act=view][data-arg=list]', 'aria-checked'), 'true', 'the list view is kept');
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('hostile folder names and tags from the file system are shown as text and run nothing', async () => {
  const { server } = await serverWithLibrary();
  try {
    const context = await browser.newContext({ locale: 'de-DE' });
    await context.addInitScript(() => {
      window.__ran = [];
      window.alert = v => window.__ran.push(String(v));
    });
    const page = await context.newPage();
    const dialogs = [];
    page.on('dialog', d => { dialogs.push(d.message()); d.dismiss(); });
    const seen = [];
    const visit = async () => {
      seen.push(await page.evaluate(() => document.body.innerText));
      for (const el of await page.$$('main button, main span, main b, main small, main h2')) await el.hover({ force: true, timeout: 500 }).catch(() => {});
    };
    const img = '<img src=x onerror=alert(1)>', quote = '" onmouseover="x';
    await page.goto(server.url + '/#bib=' + encodeURIComponent(lib.musik));
    await page.waitForSelector('#bibl .tile');
    assert.deepEqual((await texts(page, '#bibl .tile .n')).slice(0, 2), [quote, img]);
    await visit();
    await open(page, lib.album(quote));
    await page.waitForSelector('.album h2');
    assert.equal(await page.innerText('.album .meta small'), "' onmouseover='alert(4)");
    await visit();
    await page.click('.trail button >> nth=1');
    await open(page, lib.album(img));
    await page.waitForSelector('.album h2');
    assert.equal(await page.innerText('.album h2'), '<b>Falle</b>');
    assert.equal(await page.innerText('.album .meta small'), '" onfocus="alert(3)');
    assert.equal(await page.innerText('.tracks .tt'), '<img src=y onerror=alert(2)>');
    await visit();
    await page.click('[data-act=enqueue].go');
    await page.click('#tabs [data-arg=queue]');
    await page.waitForFunction(() => document.querySelector('#p-queue .badge')?.innerText === 'fertig', null, { timeout: 20000 });
    await page.click('#logbox summary');
    await visit();
    await page.click('#tabs [data-arg=ram]');
    await page.waitForSelector('#p-ram [data-act=delete]');
    await visit();
    await page.click('#p-ram [data-act=delete]');
    await page.click('#tabs [data-arg=setup]');
    await page.fill('#f-add', lib.musik);
    await page.click('[data-act=picker][data-arg=lib]');
    await page.waitForSelector('#picker .plist button');
    assert.deepEqual((await texts(page, '#picker .plist button')).slice(0, 2), [quote, img]);
    await visit();
    await page.click('#tabs [data-arg=bib]');
    await page.fill('#search', 'onmouseover');
    await page.waitForSelector('#bibl .ent small');
    assert.equal(await page.innerText('#bibl .ent b'), quote);
    await visit();

    const report = await page.evaluate(() => ({
      ran: window.__ran,
      handlers: [...document.querySelectorAll('*')].filter(el => el.getAttributeNames().some(n => /^on/i.test(n))).map(el => el.outerHTML.slice(0, 80)),
      strayImages: [...document.querySelectorAll('img')].map(i => i.getAttribute('src')).filter(s => !s.startsWith('/api/cover?path='))
    }));
    assert.deepEqual(report, { ran: [], handlers: [], strayImages: [] });
    const shown = seen.join('\n');
    for (const s of [img, quote, '<img src=y onerror=alert(2)>', '" onfocus="alert(3)', "' onmouseover='alert(4)", '<b>Falle</b>']) {
      assert.ok(shown.includes(s), `shown as text: ${s}`);
    }
    assert.deepEqual(dialogs, [`„${img}“ von der RAM-Disk entfernen?`]);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('a phone at 390 px shows a folder of folders in the cover view: tiles two in a row, the trail, the search field, the view switch', async () => {
  const { server } = await serverWithLibrary();
  try {
    const viewport = { width: 390, height: 844 };
    const { page, context, errors } = await openServer(browser, server, { viewport, hash: '#bib=' + encodeURIComponent(lib.musik) });
    await page.waitForSelector('#bibl .tile');
    assert.equal(await page.evaluate(() => S.view), 'cover');
    const seen = selector => page.locator(selector).first().evaluate(el => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && r.left >= 0 && r.right <= innerWidth && getComputedStyle(el).visibility === 'visible';
    });
    for (const selector of ['#search', '.trail', '.bar2 .seg', '#bibl .tile', '#bibl .tile .n']) assert.ok(await seen(selector), 'in view: ' + selector);
    const tops = await page.locator('#bibl .tile').evaluateAll(ts => ts.map(t => Math.round(t.getBoundingClientRect().top)));
    assert.equal(tops.length, 6);
    assert.deepEqual([tops[0] === tops[1], tops[1] === tops[2]], [true, false], 'two tiles in a row');
    assert.deepEqual(await phoneFaults(page, viewport.width), { small: [], wide: 0 });
    await page.click('[data-act=view][data-arg=list]');
    await page.waitForSelector('#bibl .list .ent');
    assert.ok(await seen('#bibl .list .ent'));
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('a visit to folders, tracks, jobs and results without covers logs no error in the console', async () => {
  const { server } = await serverWithLibrary();
  try {
    const { page, context, errors, logged } = await openServer(browser, server, { hash: '#bib=' + encodeURIComponent(lib.musik) });
    await page.waitForSelector('#bibl .tile');
    const querbeet = `#bibl .tile${attr('data-arg', lib.album('Querbeet'))}`;
    await page.waitForFunction(s => !document.querySelector(s + ' img'), querbeet);
    assert.equal(await page.innerText(querbeet + ' .cv'), 'Q', 'no cover: the initial letter');
    await open(page, lib.album('Querbeet'));
    await page.waitForSelector('.tracks .cv');
    await page.waitForFunction(() => ![...document.images].some(i => !i.complete));
    await page.click('[data-act=enqueue].go');
    await queueUntil(server, q => q.length === 2 && q.every(j => j.state === 'fertig'), 'the album');
    await page.click('#tabs [data-arg=queue]');
    await page.waitForSelector('#p-queue .job');
    await page.click('#tabs [data-arg=ram]');
    await page.waitForSelector('#p-ram .item');
    await page.waitForFunction(() => ![...document.images].some(i => !i.complete));
    await page.click('#tabs [data-arg=setup]');
    await page.waitForSelector('#p-setup .libs');
    await sleep(300);
    assert.deepEqual(logged, []);
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('queueing an album says what happened: queued, already in the target, or both', async () => {
  const { server, out } = await serverWithLibrary();
  try {
    const name = 'Carl Dorn – Nachtfahrt';
    const { page, context, errors } = await openServer(browser, server, { hash: '#bib=' + encodeURIComponent(lib.album(name)) });
    await page.waitForSelector('.album h2');
    const queueAlbum = async message => {
      await page.click('[data-act=enqueue].go');
      await toastSays(page, message);
      await queueUntil(server, q => q.every(j => j.state === 'fertig' || j.state === 'vorhanden'), 'the album');
      await server.json('/api/queue/clear', {});
    };
    await queueAlbum('2 Stücke in der Warteschlange');
    fs.rmSync(path.join(out, name, '02 Ankunft.dsf'));
    await queueAlbum('1 Stück in der Warteschlange, 1 schon im Ziel');
    await queueAlbum('Schon in der Warteschlange oder im Ziel');
    assert.deepEqual(await texts(page, '.tracks .mk'), ['in Liste', 'in Liste']);
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});

test('phone layout at 390 px against the server: bottom tab bar, 44 px targets, no sideways scrolling', async () => {
  const { server } = await serverWithLibrary();
  try {
    const viewport = { width: 390, height: 844 };
    const album = lib.album('Anna Berg – Morgenlicht');
    const { page, context, errors } = await openServer(browser, server, { viewport, hash: '#bib=' + encodeURIComponent(album) });
    await page.waitForSelector('.album h2');
    const bar = await page.locator('#tabs').boundingBox();
    assert.ok(Math.abs(bar.y + bar.height - viewport.height) < 1, 'the tab bar sits at the bottom');
    const widths = await page.locator('#tabs [role=tab]').evaluateAll(bs => bs.map(b => b.getBoundingClientRect().width));
    assert.deepEqual(widths.map(w => Math.round(w)), Array(5).fill(78));
    assert.equal((await page.locator('.album .cv.big').boundingBox()).width, 110);
    assert.match(await page.innerText('#dfign'), /^\d+,\d GB$/);
    for (const tab of ['bib', 'queue', 'ram', 'klang', 'setup']) {
      await page.click(`#tabs [data-arg=${tab}]`);
      await page.waitForSelector(`#p-${tab} .card`);
      if (tab === 'setup') await page.waitForSelector('#p-setup .libs li');
      assert.deepEqual(await phoneFaults(page, viewport.width), { small: [], wide: 0 }, `targets below 44 px or sideways scrolling in ${tab}`);
    }
    assert.deepEqual(errors.map(String), []);
    await context.close();
  } finally {
    await server.stop();
  }
});
