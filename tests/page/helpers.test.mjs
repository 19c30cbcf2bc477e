// The page's pure helpers, run inside the real page in chromium, as tables.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, FakeApi, openPage, defaultSettings } from './support.mjs';

let browser, page;
before(async () => {
  browser = await launchBrowser();
  ({ page } = await openPage(browser, new FakeApi()));
});
after(async () => { await browser?.close(); });

// Runs each case [lang, function name, ...arguments] in the page and returns the results.
function run(cases) {
  return page.evaluate(list => list.map(([lang, fn, ...args]) => { S.lang = lang; return window[fn](...args); }), cases);
}
async function table(cases) {
  const got = await run(cases.map(c => c.slice(0, -1)));
  cases.forEach((c, i) => assert.deepEqual(got[i], c[c.length - 1], `${c[1]}(${JSON.stringify(c.slice(2, -1))}) in ${c[0]}`));
}

test('fmtTime writes minutes and two-digit seconds, without hours', () => table([
  ['de', 'fmtTime', undefined, ''], ['de', 'fmtTime', null, ''], ['de', 'fmtTime', 0, '0:00'],
  ['de', 'fmtTime', 59.4, '0:59'], ['de', 'fmtTime', 59.5, '1:00'], ['de', 'fmtTime', 75, '1:15'],
  ['de', 'fmtTime', 4500, '75:00'], ['en', 'fmtTime', 3599.6, '60:00'], ['de', 'fmtTime', 7322, '122:02']
]));

test('gb, mb: decimal comma in German, point in English, no grouping', () => table([
  ['de', 'gb', 0, '0,0'], ['de', 'gb', 6.9e9, '6,9'], ['de', 'gb', 16e9, '16,0'], ['en', 'gb', 6.9e9, '6.9'],
  ['de', 'gb', 123456e9, '123456,0'], ['de', 'gb', 49e6, '0,0'], ['de', 'gb', 51e6, '0,1'],
  ['de', 'mb', 0, '0 MB'], ['de', 'mb', 999.4e6, '999 MB'], ['de', 'mb', 999.6e6, '1000 MB'], ['de', 'mb', 1e9, '1,0 GB'],
  ['en', 'mb', 2.5e9, '2.5 GB'], ['de', 'mb', 734e3, '1 MB']
]));

test('khz: at most one decimal, German or British, num turns commas into points in English', () => table([
  ['de', 'khz', 44100, '44,1 kHz'], ['en', 'khz', 44100, '44.1 kHz'], ['de', 'khz', 96000, '96 kHz'], ['en', 'khz', 96000, '96 kHz'],
  ['de', 'khz', 352800, '352,8 kHz'], ['de', 'khz', 88200, '88,2 kHz'], ['de', 'khz', 1536000, '1536 kHz'], ['de', 'khz', 22050, '22,1 kHz'],
  ['de', 'num', '1,41 / 1,54 MHz', '1,41 / 1,54 MHz'], ['en', 'num', '1,41 / 1,54 MHz', '1.41 / 1.54 MHz'], ['en', 'num', 'DSD128', 'DSD128']
]));

test('targetText names format, rate, bits and family', () => {
  const s = patch => ({ ...defaultSettings(), ...patch });
  return table([
    ['de', 'targetText', s({}), 'DSD128 als DSF'],
    ['de', 'targetText', s({ format: 'dsf', dsd: 64, family: '44k1' }), 'DSD64 als DSF, 44,1er-Familie'],
    ['en', 'targetText', s({ format: 'dsf', dsd: 64, family: '44k1' }), 'DSD64 as DSF, 44.1 family'],
    ['de', 'targetText', s({ format: 'flac', target: '8fs' }), 'PCM 8fS · FLAC'],
    ['de', 'targetText', s({ format: 'wav', target: '16fs', bits: 32, family: '48k' }), 'PCM 16fS · WAV 32 Bit, 48er-Familie'],
    ['en', 'targetText', s({ format: 'wav', target: '16fs', bits: 32, family: '48k' }), 'PCM 16fS · WAV 32 bit, 48 family'],
    ['de', 'targetText', s({ format: 'flac', target: 'dxd' }), 'PCM dxd · FLAC'],
    ['de', 'targetText', s({ format: 'wav', target: '352800', bits: 24 }), 'PCM 352800 · WAV 24 Bit'],
    ['de', 'targetText', null, '']
  ]);
});

test('minutesLeft: listening time that fits into the free bytes', () => {
  const s = patch => ({ ...defaultSettings(), ...patch });
  return table([
    ['de', 'minutesLeft', 10e9, s({}), 'etwa 117 Minuten'], // DSD128: 85 MB a minute
    ['de', 'minutesLeft', 15e9, s({}), 'etwa 3 Stunden'],
    ['en', 'minutesLeft', 10e9, s({}), 'about 117 minutes'],
    ['de', 'minutesLeft', 10e9, s({ dsd: 512 }), 'etwa 29 Minuten'],
    ['de', 'minutesLeft', 10e9, s({ format: 'flac', target: '8fs' }), 'etwa 103 Minuten'], // 384 kHz · 24 bit · 2 ch · 0.7
    ['de', 'minutesLeft', 10e9, s({ format: 'wav', target: '2fs', bits: 32 }), 'etwa 4 Stunden'], // 217 minutes
    ['de', 'minutesLeft', 10e9, s({ format: 'wav', target: 'dxd', bits: 24 }), 'etwa 72 Minuten'], // unknown target counts as 384
    ['de', 'minutesLeft', 0, s({}), ''],
    ['de', 'minutesLeft', 10e9, null, '']
  ]);
});

test('letterOf: first letter without accents, "#" outside A–Z', () => table([
  ['de', 'letterOf', 'Abba', 'A'], ['de', 'letterOf', 'émile', 'E'], ['de', 'letterOf', '  zappa', 'Z'],
  ['de', 'letterOf', 'ärzte', 'A'], ['de', 'letterOf', 'Ölafur', 'O'], ['de', 'letterOf', 'Ølafur', '#'],
  ['de', 'letterOf', '1979', '#'], ['de', 'letterOf', '', '#'], ['de', 'letterOf', 'ßig', '#'], ['de', 'letterOf', '[Live]', '#'],
  ['de', 'letterOf', 'Ça va', 'C']
]));

test('esc and the markup builder escape text and attribute values', async () => {
  await table([
    ['de', 'esc', '<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['de', 'esc', '" onmouseover="alert(2)', '&quot; onmouseover=&quot;alert(2)'],
    ['de', 'esc', "it's & <b>", 'it&#39;s &amp; &lt;b&gt;'],
    ['de', 'esc', null, ''], ['de', 'esc', 0, '0']
  ]);
  const built = await page.evaluate(() => {
    const v = '" onmouseover="alert(1)"><img src=x onerror=alert(2)>';
    const el = document.createElement('div');
    put(el, h`<span title="${v}" data-arg="${v}">${v}</span>${[v, 1]}`);
    const span = el.firstChild;
    return { attrs: span.getAttributeNames(), title: span.title, arg: span.dataset.arg, text: el.textContent, imgs: el.querySelectorAll('img').length };
  });
  assert.deepEqual(built.attrs, ['title', 'data-arg']);
  assert.equal(built.title, '" onmouseover="alert(1)"><img src=x onerror=alert(2)>');
  assert.equal(built.arg, built.title);
  assert.equal(built.imgs, 0);
  assert.equal(built.text, built.title + built.title + '1');
});

test('parseHash: decoded first, split at the first "=", malformed escapes stay raw', () => table([
  ['de', 'parseHash', '#klang', { tab: 'klang', folder: null }],
  ['de', 'parseHash', '#bib=/music/A=B', { tab: 'bib', folder: '/music/A=B' }],
  ['de', 'parseHash', '#bib=%2Fmusic%2FAbbey%20Road', { tab: 'bib', folder: '/music/Abbey Road' }],
  ['de', 'parseHash', '#bib%3D%2Fmusic', { tab: 'bib', folder: '/music' }],
  ['de', 'parseHash', '#bib=/music/100%', { tab: 'bib', folder: '/music/100%' }],
  ['de', 'parseHash', '#bib=/music/%E0%A4%A', { tab: 'bib', folder: '/music/%E0%A4%A' }],
  ['de', 'parseHash', '#bib=/music/a+b', { tab: 'bib', folder: '/music/a+b' }],
  ['de', 'parseHash', '#bib=', { tab: 'bib', folder: '' }],
  ['de', 'parseHash', '', { tab: '', folder: null }]
]));

test('isInside compares path components, not text prefixes', () => table([
  ['de', 'isInside', '/dev/shm/musik', '/dev/shm', true], ['de', 'isInside', '/mnt/ram', '/mnt/ram', true],
  ['de', 'isInside', '/mnt/ram/', '/mnt/ram', true], ['de', 'isInside', '/mnt/ram', '/mnt/ram/', true],
  ['de', 'isInside', '/mnt/ram2', '/mnt/ram', false], ['de', 'isInside', '/mnt/ramdisk/x', '/mnt/ram', false],
  ['de', 'isInside', '/mnt', '/mnt/ram', false], ['de', 'isInside', '/x/y', '/', true], ['de', 'isInside', '', '/x', false],
  ['de', 'isInside', '/dev//shm/./a', '/dev/shm', true]
]));

test('folderName: a drive letter, else the last component', () => table([
  ['de', 'folderName', 'R:\\', 'R:'], ['de', 'folderName', 'r:', 'r:'], ['de', 'folderName', 'D:\\Musik', 'Musik'],
  ['de', 'folderName', '/mnt/ram', 'ram'], ['de', 'folderName', '/mnt/ram/', 'ram'], ['de', 'folderName', '/', ''],
  ['de', 'folderName', '', '']
]));

test('nameColor: 31-fold hash of the UTF-16 codes modulo 2^32, as a hue', async () => {
  const names = ['A', 'AB', 'Kind of Blue', 'Die Ärzte – Jazz ist anders (Live) 2008 Remaster', '🎵 Mötley Crüe'];
  const hue = name => { // independent 64-bit integer arithmetic
    let h = 0n;
    for (let i = 0; i < name.length; i++) h = (h * 31n + BigInt(name.charCodeAt(i))) % 4294967296n;
    return Number(h % 360n);
  };
  await table(names.map(n => ['de', 'nameColor', n, `hsl(${hue(n)}, 40%, 52%)`]));
  await table([['de', 'nameColor', 'A', 'hsl(65, 40%, 52%)'], ['de', 'nameColor', 'AB', 'hsl(281, 40%, 52%)']]);
});

test('livenColor spreads the mean cover colour by 1.35 and lifts dark ones to a mean of 70', () => table([
  ['de', 'livenColor', 0, 0, 0, 'rgb(70, 70, 70)'], ['de', 'livenColor', 255, 0, 0, 'rgb(255, 0, 0)'],
  ['de', 'livenColor', 100, 80, 60, 'rgb(107, 80, 53)'], ['de', 'livenColor', 12, 20, 28, 'rgb(59, 70, 81)'],
  ['de', 'livenColor', 250, 250, 250, 'rgb(250, 250, 250)'], ['de', 'livenColor', 200, 100, 0, 'rgb(235, 100, 0)']
]));

test('gaugeModel: own disk with other data, and a big shared drive', async () => {
  const [own, shared, empty] = await page.evaluate(s => {
    S.lang = 'de';
    S.settings = s;
    return [
      gaugeModel({ total: 16e9, used: 6e9, free: 10e9 }, [{ name: 'A', path: '/r/A', size: 3e9 }, { name: 'B', path: '/r/B', size: 2e9 }], 'B'),
      gaugeModel({ total: 4e12, used: 2e12, free: 2e12 }, [{ name: 'A', path: '/r/A', size: 1e9 }, { name: 'B', path: '/r/B', size: 2e9 }], ''),
      gaugeModel({ total: 0, used: 0, free: 0 }, [], '')
    ];
  }, defaultSettings());
  assert.equal(own.shared, false);
  assert.deepEqual(own.segments.map(s => [s.width, s.running, s.title]), [['18.75', false, 'A · 3,0 GB'], ['12.50', true, 'B · 2,0 GB']]);
  assert.deepEqual(own.otherSegment, { width: '6.25', title: 'Sonstiges · 1,0 GB' });
  assert.deepEqual([own.count, own.amount, own.tail, own.right], ['2 Alben', '6,0', ' von 16,0 GB', 'frei 10,0 GB, Platz für etwa 117 Minuten']);
  assert.equal(shared.shared, true);
  assert.equal(shared.otherSegment, null);
  assert.deepEqual(shared.segments.map(s => s.width), [(100 * 1e9 / 2.003e12).toFixed(2), (100 * 2e9 / 2.003e12).toFixed(2)]);
  assert.deepEqual([shared.amount, shared.tail], ['3,0', ' GB']);
  assert.ok(shared.right.endsWith('etwa 392 Stunden'), shared.right);
  assert.deepEqual([empty.count, empty.total, empty.right], ['0 Alben', 1, 'frei 0,0 GB']);
});

test('settingsAfter: FLAC forces 24 bit, and 16fS or 32fS with FLAC becomes WAV', async () => {
  const s = patch => ({ ...defaultSettings(), ...patch });
  const cases = [
    [s({ format: 'dsf', target: '16fs' }), { format: 'flac', bits: 24 }, { format: 'wav', bits: 24, target: '16fs' }],
    [s({ format: 'flac', target: '8fs' }), { target: '32fs' }, { format: 'wav', bits: 24, target: '32fs' }],
    [s({ format: 'wav', bits: 32, target: '8fs' }), { format: 'flac', bits: 24 }, { format: 'flac', bits: 24, target: '8fs' }],
    [s({ format: 'wav', bits: 32, target: '32fs' }), { format: 'wav', bits: 32 }, { format: 'wav', bits: 32, target: '32fs' }],
    [s({ format: 'wav', bits: 32, target: '8fs' }), { format: 'dsf', bits: 24 }, { format: 'dsf', bits: 24, target: '8fs' }],
    [s({ format: 'flac', target: '4fs' }), { target: '8fs' }, { format: 'flac', bits: 24, target: '8fs' }]
  ];
  const got = await page.evaluate(list => list.map(([from, patch]) => settingsAfter(from, patch)), cases);
  cases.forEach(([, , want], i) => {
    const { format, bits, target } = got[i];
    assert.deepEqual({ format, bits, target }, want, `case ${i}`);
  });
});

test('plural: the word follows the count in both languages, 0 taking the plural', () => table([
  ['de', 'plural', 1, '1 Stück', '{0} Stücke', '1 Stück'], ['de', 'plural', 0, '1 Stück', '{0} Stücke', '0 Stücke'],
  ['de', 'plural', 2, '1 Stück', '{0} Stücke', '2 Stücke'], ['en', 'plural', 1, '1 Stück', '{0} Stücke', '1 track'],
  ['en', 'plural', 0, '1 Stück', '{0} Stücke', '0 tracks'], ['de', 'plural', 1, '1 Treffer', '{0} Treffer', '1 Treffer'],
  ['en', 'plural', 1, '1 Treffer', '{0} Treffer', '1 hit'], ['en', 'plural', 7, '1 Treffer', '{0} Treffer', '7 hits'],
  ['de', 'plural', 1, '1 Datei', '{0} Dateien', '1 Datei'], ['en', 'plural', 0, '1 Datei', '{0} Dateien', '0 files'],
  ['de', 'plural', 0, '1 Album', '{0} Alben', '0 Alben'], ['en', 'plural', 1, '1 Album', '{0} Alben', '1 album'],
  ['de', 'minutesLeft', 85e6, defaultSettings(), 'etwa 1 Minute'], ['en', 'minutesLeft', 85e6, defaultSettings(), 'about 1 minute'],
  ['de', 'minutesLeft', 84e6, defaultSettings(), 'etwa 0 Minuten']
]));

test('enqueueMessage: queued, already in the target, or both, from added and present', () => table([
  ['de', 'enqueueMessage', { added: 3, present: 0 }, '3 Stücke in der Warteschlange'],
  ['de', 'enqueueMessage', { added: 1, present: 0 }, '1 Stück in der Warteschlange'],
  ['de', 'enqueueMessage', { added: 2, present: 2 }, 'Schon in der Warteschlange oder im Ziel'],
  ['de', 'enqueueMessage', { added: 0, present: 0 }, 'Schon in der Warteschlange oder im Ziel'],
  ['de', 'enqueueMessage', { added: 3, present: 1 }, '2 Stücke in der Warteschlange, 1 schon im Ziel'],
  ['de', 'enqueueMessage', { added: 3, present: 2 }, '1 Stück in der Warteschlange, 2 schon im Ziel'],
  ['en', 'enqueueMessage', { added: 3, present: 2 }, '1 track in the queue, 2 already in the target'],
  ['de', 'enqueueMessage', { added: 2 }, '2 Stücke in der Warteschlange'] // a server without the key
]));

test('ramGb: RAM-disk sizes in GB of 2^30 bytes, one decimal below 10', () => table([
  ['de', 'ramGb', 64 * 2 ** 20, '0,1'], ['de', 'ramGb', 2.5 * 2 ** 30, '2,5'], ['en', 'ramGb', 2.5 * 2 ** 30, '2.5'],
  ['de', 'ramGb', 8 * 2 ** 30, '8,0'], ['de', 'ramGb', 9.9 * 2 ** 30, '9,9'], ['de', 'ramGb', 9.96 * 2 ** 30, '10'],
  ['de', 'ramGb', 16.8e9, '16'], ['de', 'ramGb', 24682156 * 1024, '24']
]));

test('t: German as written, English from the table, placeholders filled in order', async () => {
  await table([
    ['de', 't', '{0} Stücke in der Warteschlange', 3, '3 Stücke in der Warteschlange'],
    ['en', 't', '{0} Stücke in der Warteschlange', 3, '3 tracks in the queue'],
    ['en', 't', '{0} von {1} GB belegt, frei {2} GB', '1.0', '2.0', '3.0', '1.0 of 2.0 GB used, 3.0 GB free'],
    ['en', 't', ' Musik', ' of music'], ['en', 't', 'noch ca. ', 'about '], ['en', 't', 'Ordner', 'folders'],
    ['en', 't', 'in Liste', 'queued'], ['en', 't', 'Fehler', 'error'], ['en', 't', 'Fehler: ', 'Error: '],
    ['en', 't', 'Modulator', 'Modulator'], ['en', 't', '{0}. Ordnung', 7, 'order 7'], ['en', 't', ' von ', ' of '],
    ['en', 't', ', 44,1er-Familie', ', 44.1 family'], ['en', 't', 'Steil', 'Steep'], ['en', 't', 'Nyquist (Standard)', 'Nyquist (default)'],
    ['en', 't', 'Sanft (apodisierend)', 'Gentle (apodising)'], ['en', 't', 'Ideal (Sinc)', 'Ideal (sinc)'],
    ['en', 't', 'kein Eintrag', 'kein Eintrag']
  ]);
  const size = await page.evaluate(() => Object.keys(EN).length);
  assert.equal(size, 179);
});
