// The page over real HTTP on 127.0.0.1, through the same starter that runs a real
// tessarine-server binary (here a stand-in program that serves the fake API).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launchBrowser, startServer, ROOT, sleep } from './support.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('the starter runs a server on a free loopback port; the page polls it and reads its replies', async () => {
  const server = await startServer({
    command: [process.execPath, path.join(ROOT, 'tests/page/stand_in_server.mjs')],
    setup: { host: 'wohnzimmer' }
  });
  try {
    assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+$/);
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(server.url + '/');
    await page.waitForFunction(() => document.title === 'wohnzimmer · Tessarine');
    await page.waitForSelector('#bibl .home');
    await page.click('#tabs [data-arg=klang]');
    await page.click('[data-key=format][data-arg=flac]');
    await page.waitForSelector('[data-key=format][data-arg=flac][aria-checked=true]');
    const settings = await (await fetch(server.url + '/api/settings')).json();
    assert.equal(settings.format, 'flac');
    // a route without an answer: the failure text comes from the HTTP status
    const failure = await page.evaluate(() => api('/api/nowhere').then(() => '', e => e.message));
    assert.equal(failure, 'Not Found');
    await context.close();
  } finally {
    await server.stop();
  }
  await sleep(50);
  await assert.rejects(fetch(server.url + '/api/status'), 'the server has ended');
});
