// A filled-in fake server for screenshots and benchmarks: a library with albums,
// a running queue, RAM-disk entries with an archive, and a setup.
import { FakeApi, job } from './support.mjs';

export const ALBUMS = [
  ['Miles Davis', 'Kind of Blue'], ['John Coltrane', 'Blue Train'], ['Bill Evans', 'Sunday at the Village Vanguard'],
  ['Charles Mingus', 'Mingus Ah Um'], ['Dave Brubeck', 'Time Out'], ['Herbie Hancock', 'Maiden Voyage'],
  ['Nina Simone', 'Little Girl Blue'], ['Keith Jarrett', 'The Köln Concert'], ['Cannonball Adderley', 'Somethin’ Else'],
  ['Thelonious Monk', 'Brilliant Corners'], ['Sonny Rollins', 'Saxophone Colossus'], ['Art Blakey', 'Moanin’']
];

export function richFake({ albums = 0 } = {}) {
  const fake = new FakeApi();
  const root = '/srv/musik';
  fake.browse[''] = { dirs: [{ name: root, path: root }, { name: '/mnt/nas/Klassik', path: '/mnt/nas/Klassik' }], parent: null, path: '', tracks: [] };
  const names = albums ? Array.from({ length: albums }, (_, i) => `Album ${String(i + 1).padStart(4, '0')}`) : ALBUMS.map(([a, b]) => `${a} – ${b}`);
  fake.browse[root] = { dirs: names.map(n => ({ name: n, path: `${root}/${n}` })), name: 'musik', parent: null, path: root, tracks: [] };
  const album = `${root}/Miles Davis – Kind of Blue`;
  const titles = [['So What', 562], ['Freddie Freeloader', 589], ['Blue in Green', 337], ['All Blues', 693], ['Flamenco Sketches', 566]];
  fake.browse[album] = {
    dirs: [], name: 'Miles Davis – Kind of Blue', parent: root, path: album,
    tracks: titles.map(([title, seconds], i) => ({
      album: 'Kind of Blue', artist: 'Miles Davis', bits: 24, file: `0${i + 1} ${title}.flac`, no: String(i + 1),
      path: `${album}/0${i + 1} ${title}.flac`, rate: 96000, seconds, title
    }))
  };
  fake.status.queue = [
    job(1, 'fertig', { title: 'So What', message: '562 s gerechnet · -0.3 dB', path: `${album}/01 So What.flac`, seconds: 562 }),
    job(2, 'laeuft', { title: 'Freddie Freeloader', path: `${album}/02 Freddie Freeloader.flac`, seconds: 589 }),
    job(3, 'wartet', { title: 'Blue in Green', path: `${album}/03 Blue in Green.flac`, seconds: 337 }),
    job(4, 'wartet', { title: 'All Blues', path: `${album}/04 All Blues.flac`, seconds: 693 })
  ];
  fake.status.current = { eta: 131, fraction: 0.62, stage: 'DSD-Modulation (Kanal 2 von 2)' };
  fake.status.log = ['Suche bereit: 412 Ordner', 'So What: 562 s gerechnet · -0.3 dB', 'Freddie Freeloader: Stufe 1 …'];
  fake.status.archiv = true;
  fake.status.kopie = { done: 1.2e9, state: 'laeuft', text: '„Blue Train“ ins Archiv', total: 2.1e9 };
  fake.output = {
    disk: { free: 7.4e9, total: 16e9, used: 8.6e9 },
    items: [
      { archived: null, dir: true, files: ['01 So What.dsf'], name: 'Miles Davis – Kind of Blue', path: '/mnt/ram/Miles Davis – Kind of Blue', size: 1.1e9 },
      { archived: false, dir: true, files: ['01 Blue Train.dsf', '02 Moment’s Notice.dsf', '03 Locomotion.dsf', '04 I’m Old Fashioned.dsf', '05 Lazy Bird.dsf'], name: 'John Coltrane – Blue Train', path: '/mnt/ram/John Coltrane – Blue Train', size: 2.4e9 },
      { archived: true, dir: true, files: ['01 Take Five.dsf', '02 Blue Rondo à la Turk.dsf'], name: 'Dave Brubeck – Time Out', path: '/mnt/ram/Dave Brubeck – Time Out', size: 3.9e9 }
    ]
  };
  fake.archive.items = [
    { files: 6, name: 'Dave Brubeck – Time Out', on_ram: true, path: '/mnt/nas/Archiv/Dave Brubeck – Time Out', size: 3.9e9 },
    { files: 5, name: 'Keith Jarrett – The Köln Concert', on_ram: false, path: '/mnt/nas/Archiv/Keith Jarrett – The Köln Concert', size: 4.6e9 }
  ];
  fake.status.output = '/mnt/ram';
  fake.status.disk = { free: 7.4e9, total: 16e9, used: 8.6e9 };
  fake.setup = {
    archive: { auto: true, disk: { free: 2.2e12, total: 4e12, used: 1.8e12 }, ok: true, path: '/mnt/nas/Archiv' },
    config: '/opt/tessarine/tessarine-einrichtung.json',
    libraries: [{ ok: true, path: root }, { ok: false, path: '/mnt/nas/Klassik' }],
    output: { disk: fake.status.disk, ok: true, path: '/mnt/ram' }
  };
  fake.dirs['/mnt/ram'] = { dirs: fake.output.items.map(it => ({ name: it.name, path: it.path })), parent: '/mnt', path: '/mnt/ram' };
  fake.ramdisk.disks = [{ path: '/dev/shm', size: 16.8e9 }, { path: '/mnt/ram', size: 16e9 }];
  return { fake, album, root };
}
