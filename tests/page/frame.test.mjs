// The page's frame, library and queue tabs against a fake API (page.route).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, FakeApi, openPage, job, until, sleep } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, selector) => page.locator(selector).first().innerText();
const folders = (base, names) => names.map(n => ({ name: n, path: base + '/' + n }));

test('a new ui value reloads the page; the first one is taken without a reload', async () => {
  const fake = new FakeApi();
  fake.status.ui = '1111111111111111';
  const { page, context } = await openPage(browser, fake);
  await sleep(1300);
  assert.equal(fake.pageLoads, 1);
  assert.equal(await page.evaluate(() => S.ui), '1111111111111111');
  fake.status.ui = '2222222222222222';
  await until(() => fake.pageLoads === 2, 'the reload');
  await page.waitForFunction(() => typeof S === 'object' && S.ui === '2222222222222222');
  await sleep(1200);
  assert.equal(fake.pageLoads, 2, 'no further reload once the new value is known');
  await context.close();
});

test('polls are chained: a slow status reply holds the next poll back', async () => {
  const fake = new FakeApi();
  let inFlight = 0, most = 0;
  fake.on('GET', '/api/status', async (req, f) => {
    inFlight++;
    most = Math.max(most, inFlight);
    await sleep(1600);
    inFlight--;
    return f.status;
  });
  const { page, context } = await openPage(browser, fake);
  await sleep(4500);
  assert.equal(most, 1, 'never two status requests of one page at once');
  const polls = fake.calls('GET', '/api/status').length;
  assert.ok(polls <= 3, `polls in 4.5 s with 1.6 s replies: ${polls}`);
  await context.close();
});

test('no answer: the header and the queue tab show the failure, the first reply replaces it', async () => {
  const fake = new FakeApi();
  let down = true;
  fake.on('GET', '/api/status', () => (down ? { status: 503, json: { error: 'Dienst gestoppt' } } : undefined));
  const { page, context } = await openPage(browser, fake, { hash: '#queue' });
  await page.waitForFunction(() => document.getElementById('hline').textContent.includes('Keine Verbindung zum Tessarine: Dienst gestoppt'));
  await page.waitForSelector('#p-queue :text("Keine Verbindung zum Tessarine: Dienst gestoppt")');
  down = false;
  await page.waitForSelector('#p-queue h2:text("Warteschlange")');
  assert.equal(await page.locator('#hline').isHidden(), true);
  assert.equal(await page.title(), 'musikpc · Tessarine');
  // a later failure shows the connection line and keeps the last figures
  down = true;
  await page.waitForFunction(() => document.getElementById('hline').textContent === 'Keine Verbindung zum Tessarine: Dienst gestoppt');
  assert.equal(await text(page, '#dfig'), '6,9 von 16,0 GB');
  await context.close();
});

test('the disk ring moves in whole per cent: a disk that changes a little between polls starts no transition', async () => {
  const fake = new FakeApi();
  fake.status.disk = { free: 12e9, total: 16e9, used: 4e9 };
  const { page, context } = await openPage(browser, fake);
  const offset = () => page.getAttribute('#ringv', 'stroke-dashoffset');
  const nextPoll = () => page.evaluate(() => poll());
  assert.equal(await offset(), (94.25 * 0.75).toFixed(2));
  fake.status.disk = { free: 11.95e9, total: 16e9, used: 4.05e9 };
  await nextPoll();
  assert.equal(await offset(), (94.25 * 0.75).toFixed(2), '0.3 % more: the same whole per cent');
  fake.status.disk = { free: 11.8e9, total: 16e9, used: 4.2e9 };
  await nextPoll();
  assert.equal(await offset(), (94.25 * 0.74).toFixed(2));
  await context.close();
});

test('setup needed opens the setup tab, unless the link names a tab', async () => {
  const fake = new FakeApi();
  fake.status.setup_needed = true;
  fake.status.output = '';
  fake.status.disk = { free: 0, total: 0, used: 0 };
  const a = await openPage(browser, fake);
  await a.page.waitForSelector('#p-setup h2:text("Musikordner")');
  assert.equal(new URL(a.page.url()).hash, '#setup');
  assert.equal(await text(a.page, '#hline'), 'noch kein Ziel eingestellt');
  assert.equal(await text(a.page, '#dfig'), '–');
  assert.equal(await text(a.page, '#dlabel'), 'Ziel');
  await a.context.close();
  const b = await openPage(browser, fake, { hash: '#klang' });
  await b.page.waitForSelector('#p-klang h2:text("Ausgabe")');
  assert.equal(await b.page.locator('#p-setup').isHidden(), true);
  await b.context.close();
});

test('an English first visit posts the language once and the page turns English', async () => {
  const fake = new FakeApi();
  fake.status.lang_set = false;
  const { page, context } = await openPage(browser, fake, { locale: 'en-US' });
  await page.waitForFunction(() => document.querySelector('#tabs [data-arg=bib] span').textContent === 'Library');
  await sleep(2200);
  const posts = fake.calls('POST', '/api/language');
  assert.deepEqual(posts.map(p => p.body), [{ path: 'en' }]);
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.getAttribute('#disk', 'title'), 'Use of the output folder (RAM disk)');
  assert.equal(await text(page, '#dfig'), '6.9 of 16.0 GB');
  await page.reload();
  await page.waitForFunction(() => typeof S === 'object' && S.status !== null);
  await sleep(1200);
  assert.equal(fake.calls('POST', '/api/language').length, 1, 'a later load does not ask again');
  await context.close();
});

test('a German browser on a fresh server posts no language', async () => {
  const fake = new FakeApi();
  fake.status.lang_set = false;
  const { page, context } = await openPage(browser, fake, { locale: 'de-DE' });
  await sleep(1300);
  assert.equal(fake.calls('POST', '/api/language').length, 0);
  assert.equal(await text(page, '#tabs [data-arg=bib] span'), 'Bibliothek');
  await context.close();
});

test('#bib= links open their folder; a malformed escape falls back to the raw text', async () => {
  const fake = new FakeApi();
  fake.browse['/music/A=B'] = { dirs: [], name: 'A=B', parent: '/music', path: '/music/A=B', tracks: [] };
  fake.browse['/music/100%'] = { dirs: [], name: '100%', parent: '/music', path: '/music/100%', tracks: [] };
  const a = await openPage(browser, fake, { hash: '#bib=/music/A=B' });
  await a.page.waitForSelector('.trail b:text("A=B")');
  assert.ok(fake.calls('GET', '/api/browse').some(r => r.query.path === '/music/A=B'));
  await a.context.close();
  const b = await openPage(browser, fake, { hash: '#bib=/music/100%' });
  await b.page.waitForSelector('.trail b:text("100%")');
  assert.equal(await b.page.locator('#p-bib').isVisible(), true);
  await b.context.close();
});

test('library: music folders in one column, tiles with an A–Z bar, view switch stored', async () => {
  const fake = new FakeApi();
  const many = Array.from({ length: 26 }, (_, i) => String.fromCharCode(65 + i) + ' Folder');
  fake.browse[''] = { dirs: many.map(n => ({ name: '/m/' + n, path: '/m/' + n })), parent: null, path: '', tracks: [] };
  const albums = ['Abbey Road', 'Élan', '1999', 'Blue', 'Blonde', 'Kind of Blue', ...Array.from({ length: 19 }, (_, i) => 'Zz ' + i)];
  fake.browse['/m/A Folder'] = { dirs: folders('/m/A Folder', albums), name: 'A Folder', parent: null, path: '/m/A Folder', tracks: [] };
  fake.browse['/m/B Folder'] = { dirs: folders('/m/B Folder', albums.slice(0, 24)), name: 'B Folder', parent: null, path: '/m/B Folder', tracks: [] };
  const { page, context } = await openPage(browser, fake);
  await page.waitForSelector('#bibl .home');
  assert.equal(await page.locator('#bibl .home').count(), 26);
  assert.equal(await page.locator('#bibl .tile').count(), 0);
  assert.equal(await page.locator('#bibl .seg').count(), 0, 'no view switch for the music folders');
  assert.equal(await page.locator('#bibl .az').count(), 1, 'more than 24 music folders get the A–Z bar');

  await page.click('[data-arg="/m/A Folder"]');
  await page.waitForSelector('#bibl .tile');
  assert.equal(await page.locator('#bibl .tile').count(), 25);
  assert.equal(await text(page, '#bibl .bar2 span'), '25 Ordner');
  assert.equal(await page.locator('#bib').getAttribute('class'), 'bib wide');
  const disabled = await page.locator('.az button:disabled').allInnerTexts();
  assert.equal(disabled.length, 27 - 6, 'letters #, A, B, E, K, Z have folders');
  assert.ok(!disabled.includes('E') && !disabled.includes('#') && disabled.includes('C'));
  const columns = await page.evaluate(() => getComputedStyle(document.querySelector('.tiles')).gridTemplateColumns.split(' ').length);
  assert.equal(columns, 5);

  await page.click('.seg [data-arg=list]');
  await page.waitForSelector('#bibl .list .ent');
  assert.equal(await page.evaluate(() => localStorage.getItem('bibView')), 'list');
  assert.equal(await page.locator('#bibl .tile').count(), 0);
  await page.click('.seg [data-arg=cover]');
  await page.waitForSelector('#bibl .tile');

  await page.click('.trail [data-arg=""]');
  await page.click('[data-arg="/m/B Folder"]');
  await page.waitForSelector('#bibl .tile');
  assert.equal(await page.locator('#bibl .az').count(), 0, '24 sub-folders get no A–Z bar');
  await context.close();
});

test('album card, enqueue and the way back up to the album', async () => {
  const fake = new FakeApi();
  const dir = '/music/Miles Davis/Kind of Blue';
  const track = (no, title, seconds, extra = {}) => ({
    album: 'Kind of Blue', artist: 'Miles Davis', bits: 16, file: `0${no} ${title}.flac`, no: String(no), path: `${dir}/0${no} ${title}.flac`,
    rate: 44100, seconds, title, ...extra
  });
  fake.browse['/music'] = { dirs: folders('/music', ['Miles Davis']), name: 'music', parent: null, path: '/music', tracks: [] };
  fake.browse['/music/Miles Davis'] = { dirs: folders('/music/Miles Davis', ['Kind of Blue', 'Sketches']), name: 'Miles Davis', parent: '/music', path: '/music/Miles Davis', tracks: [] };
  fake.browse[dir] = {
    dirs: [], name: 'Kind of Blue', parent: '/music/Miles Davis', path: dir,
    tracks: [track(1, 'So What', 562.3), track(2, 'Freddie Freeloader', 589.6), track(3, 'Blue in Green', 337.4, { artist: 'Bill Evans' })]
  };
  fake.on('POST', '/api/queue', () => ({ added: 0 }));
  const { page, context } = await openPage(browser, fake, { hash: '#bib=' + encodeURIComponent(dir) });
  await page.waitForSelector('.album h2');
  assert.equal(await text(page, '.album h2'), 'Kind of Blue');
  assert.equal(await text(page, '.album .meta small'), 'Verschiedene');
  assert.equal(await page.locator('.album .meta small').nth(1).innerText(), '44,1 kHz · 16 Bit · 3 Stücke · 24:49');
  assert.ok((await text(page, '.album .meta')).includes('Ziel: DSD128 als DSF'));
  assert.equal(await page.locator('.tracks .cv').count(), 3, 'mixed artists: a small cover per track');
  assert.equal(await page.locator('.tracks li').nth(2).locator('.tt').innerText(), 'Blue in Green – Bill Evans');
  assert.equal(await page.getAttribute('.tracks li >> nth=0 >> .tt span', 'title'), '01 So What.flac');
  assert.equal(await text(page, '.tracks li >> nth=0 >> .len'), '9:22');
  assert.equal(await page.locator('.trail').textContent(), 'Bibliothek›Miles Davis›Kind of Blue');

  await page.click('.tracks li >> nth=1 >> .add');
  await page.waitForSelector('.tracks li >> nth=1 >> .mk');
  assert.equal(await text(page, '#toast'), 'Schon in der Warteschlange oder im Ziel');
  assert.equal(await page.locator('.tracks .add').count(), 2);
  await page.click('[data-act=enqueue][data-arg="' + dir + '"]');
  await until(async () => (await page.locator('.tracks .add').count()) === 0, 'every track marked "in Liste"');
  assert.deepEqual(fake.calls('POST', '/api/queue').map(r => r.body), [{ paths: [dir + '/02 Freddie Freeloader.flac'] }, { paths: [dir] }]);

  await page.click('.album .link');
  await page.waitForSelector('#p-klang h2');
  assert.equal(new URL(page.url()).hash, '#klang');
  await page.click('#tabs [data-arg=bib]');
  assert.equal(new URL(page.url()).hash, '');
  await page.click('.trail [data-arg="/music/Miles Davis"]');
  await page.waitForSelector('.tile.from');
  assert.equal(await page.locator('.tile.from').getAttribute('data-arg'), dir);
  await context.close();
});

test('search waits for a pause in typing, shows hits and opens one', async () => {
  const fake = new FakeApi();
  fake.searchHits = [{ name: 'Abbey Road (Remastered)', path: '/music/Beatles/Abbey Road (Remastered)' }];
  fake.on('GET', '/api/search', req => ({ hits: req.query.q === 'road abbey' ? fake.searchHits : [], ready: false }));
  fake.browse['/music/Beatles/Abbey Road (Remastered)'] = { dirs: [], name: 'Abbey Road (Remastered)', parent: '/music/Beatles', path: '/music/Beatles/Abbey Road (Remastered)', tracks: [] };
  const { page, context } = await openPage(browser, fake, { clock: true });
  // Time stands still while the keys go in: however slowly the machine types,
  // the page sees one burst, and only the pause after it sends the search.
  await page.clock.pauseAt(Date.now() + 5000);
  await page.locator('#search').pressSequentially('road abbey');
  await page.clock.runFor(200);
  assert.equal(fake.calls('GET', '/api/search').length, 0, 'nothing is sent while typing goes on');
  await page.clock.runFor(100);
  await page.waitForSelector('#bibl .ent:has-text("Abbey Road (Remastered)")');
  await page.clock.resume();
  assert.deepEqual(fake.calls('GET', '/api/search').map(r => r.query.q), ['road abbey']);
  assert.equal(await text(page, '#bibl p'), '1 Treffer · Suchverzeichnis wird noch vervollständigt …');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'search');
  await page.click('#bibl .ent');
  await page.waitForSelector('.trail b:text("Abbey Road (Remastered)")');
  assert.equal(await page.inputValue('#search'), '');
  await page.fill('#search', '   ');
  await sleep(400);
  assert.equal(fake.calls('GET', '/api/search').length, 1, 'a blank text sends nothing');
  await context.close();
});

test('queue: ETA and stage of the running job; quiet mode pauses it', async () => {
  const fake = new FakeApi();
  fake.status.queue = [job(1, 'fertig', { message: '301 s gerechnet · -0.4 dB' }), job(2, 'laeuft'), job(3, 'wartet'),
    job(4, 'fehler', { message: 'decode failed', seconds: 0 }), job(5, 'vorhanden', { message: 'liegt schon im Ziel' })];
  fake.status.current = { eta: 83.4, fraction: 0.4237, stage: 'DSD-Modulation' };
  const { page, context } = await openPage(browser, fake, { hash: '#queue' });
  await page.waitForSelector('[data-id="2"]');
  const card = id => page.locator(`[data-id="${id}"]`);
  assert.deepEqual(await page.locator('.job').evaluateAll(cs => cs.map(c => c.dataset.id)), ['5', '4', '3', '2', '1'], 'newest first');
  assert.equal(await card(2).locator('.step').innerText(), 'DSD-Modulation 42 %');
  assert.equal(await card(2).locator('.time').innerText(), 'noch ca. 1:23');
  assert.equal(await card(2).locator('.pb i').getAttribute('style'), 'width:42%');
  assert.equal(await card(2).locator('.badge').innerText(), 'läuft');
  assert.equal(await card(1).locator('.time').innerText(), '5:01 Musik');
  assert.equal(await card(1).locator('.pb i').getAttribute('style'), 'width:100%');
  assert.deepEqual(await Promise.all([1, 3, 4, 5].map(i => card(i).locator('.badge').innerText())), ['fertig', 'wartet', 'Fehler', 'schon da']);
  assert.equal(await card(4).locator('.step.red').innerText(), 'decode failed');
  assert.equal(await card(4).locator('.time').innerText(), '');
  assert.equal(await card(3).locator('.jm small').innerText(), 'Miles Davis · Kind of Blue · DSD128');
  assert.equal(await text(page, '#qn'), '2');

  fake.status.current = { eta: null, fraction: null, stage: 'Stufe 1' };
  await page.waitForSelector('[data-id="2"] .step:text("Stufe 1 …")');
  assert.equal(await card(2).locator('.time').innerText(), '');

  await page.click('#quiet');
  await until(() => fake.calls('POST', '/api/quiet').length === 1, 'the quiet request');
  assert.equal(fake.calls('POST', '/api/quiet')[0].query.on, '1');
  await page.waitForSelector('[data-id="2"] .badge:text("pausiert")');
  assert.equal(await card(2).locator('.time').innerText(), 'pausiert');
  assert.equal(await text(page, '#quietnote'), 'Ruhemodus: Es wird gehört. Neue Aufträge warten, ein laufender Modulator pausiert – jetzt wird nichts gerechnet.');
  assert.equal(await page.getAttribute('#quiet', 'aria-pressed'), 'true');
  assert.equal(await text(page, '#qlabel'), 'Ruhemodus an');
  await page.click('#quiet');
  await page.waitForSelector('[data-id="2"] .badge:text("läuft")');
  assert.equal(fake.calls('POST', '/api/quiet')[1].query.on, '0');
  assert.equal(await page.locator('#quietnote').isHidden(), true);
  await context.close();
});

test('queue: patched in place while its shape stays, drawn anew when it changes', async () => {
  const fake = new FakeApi();
  fake.status.queue = [job(2, 'laeuft'), job(3, 'wartet')];
  fake.status.current = { eta: 100, fraction: 0.1, stage: 'DSD-Modulation' };
  fake.status.log = ['eins'];
  const { page, context } = await openPage(browser, fake, { hash: '#queue' });
  await page.waitForSelector('[data-id="2"]');
  await page.click('#logbox summary');
  const cardBefore = await page.$('[data-id="2"]');
  const imgBefore = await page.$('[data-id="3"] img');
  fake.status.current = { eta: 50, fraction: 0.55, stage: 'DSD-Modulation' };
  fake.status.log = ['eins', 'zwei'];
  await page.waitForSelector('[data-id="2"] .step:text("DSD-Modulation 55 %")');
  await page.waitForFunction(() => document.getElementById('qlog').textContent === 'eins\nzwei');
  assert.equal(await cardBefore.evaluate(el => el.isConnected), true, 'same card element');
  assert.equal(await imgBefore.evaluate(el => el.isConnected), true, 'same cover image');
  assert.equal(await page.getAttribute('#logbox', 'open'), '', 'the log stays unfolded');

  fake.status.queue = [job(2, 'fertig'), job(3, 'laeuft')];
  await page.waitForSelector('[data-id="2"] .badge:text("fertig")');
  assert.equal(await cardBefore.evaluate(el => el.isConnected), true, 'a job that changes its state keeps its card');
  assert.equal(await page.locator('[data-id="3"] [data-act=cancel]').count(), 1, 'the running job has its cancel button');
  assert.equal(await page.getAttribute('#logbox', 'open'), '', 'the log stays unfolded');
  await page.click('#tabs [data-arg=bib]');
  await page.click('#tabs [data-arg=queue]');
  await page.waitForSelector('[data-id="2"]');
  assert.equal(await cardBefore.evaluate(el => el.isConnected), false, 'opening the tab draws it anew');
  assert.equal(await page.getAttribute('#logbox', 'open'), '', 'the log stays unfolded across a full drawing');

  await page.check('[data-act=hide]');
  await page.waitForSelector('[data-id="2"]', { state: 'detached' });
  assert.equal(await page.evaluate(() => localStorage.getItem('hideDone')), '1');
  fake.status.queue = [job(2, 'fertig')];
  await page.waitForSelector('#p-queue :text("Ein erledigtes Stück ausgeblendet")');
  fake.status.queue = [job(2, 'fertig'), job(6, 'vorhanden')];
  await page.waitForSelector('#p-queue :text("2 erledigte Stücke ausgeblendet")');
  await page.uncheck('[data-act=hide]');
  await page.waitForSelector('[data-id="6"]');
  fake.status.queue = [];
  await page.waitForSelector('#p-queue :text("Noch nichts in der Warteschlange. In der Bibliothek ein Album oder Stück antippen.")');
  await page.click('[data-act=clear]');
  await until(() => fake.calls('POST', '/api/queue/clear').length === 1, 'the clear request');
  await context.close();
});

test('queue: cancelling asks first and shows "bricht ab …" until the job stops running', async () => {
  const fake = new FakeApi();
  fake.status.queue = [job(2, 'laeuft'), job(3, 'wartet')];
  fake.status.current = { eta: 100, fraction: 0.3, stage: 'DSD-Modulation' };
  const { page, context } = await openPage(browser, fake, { hash: '#queue' });
  await page.waitForSelector('[data-id="2"] [data-act=cancel]');
  const messages = [];
  let answer = false;
  page.on('dialog', d => { messages.push(d.message()); answer ? d.accept() : d.dismiss(); });
  await page.click('[data-id="2"] [data-act=cancel]');
  await sleep(300);
  assert.equal(fake.calls('POST', '/api/queue/remove').length, 0, 'no request after "no"');
  answer = true;
  await page.click('[data-id="2"] [data-act=cancel]');
  await until(() => fake.calls('POST', '/api/queue/remove').length === 1, 'the cancel request');
  assert.equal(fake.calls('POST', '/api/queue/remove')[0].query.id, '2');
  assert.deepEqual(messages, Array(2).fill('Dieses Stück abbrechen? Das bisher Gerechnete geht verloren.'));
  await page.waitForSelector('[data-id="2"] .badge:text("bricht ab …")');
  assert.equal(await page.isDisabled('[data-id="2"] [data-act=cancel]'), true);
  await sleep(1200);
  assert.equal(await page.isDisabled('[data-id="2"] [data-act=cancel]'), true, 'still waiting while the job runs');
  fake.status.queue = [job(3, 'laeuft')];
  await page.waitForSelector('[data-id="3"] .badge:text("läuft")');
  assert.equal(await page.evaluate(() => S.cancelling), 0);

  fake.status.queue = [job(3, 'laeuft'), job(4, 'wartet')];
  await page.click('[data-id="4"] [data-act=remove]');
  await until(() => fake.calls('POST', '/api/queue/remove').some(r => r.query.id === '4'), 'the removal');
  await context.close();
});
