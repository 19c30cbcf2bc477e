// A web site whose name a DNS answer switches to the server's address (DNS
// rebinding, here Chromium's --host-resolver-rules) reaches neither the page
// nor the API of the real tessarine-server: it answers only to the names it
// knows, and a name given with --allow-host is one of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startServer } from './support.mjs';

let browser;
before(async () => {
  browser = await launchBrowser(['--host-resolver-rules=MAP rebind.example 127.0.0.1, MAP music.example 127.0.0.1']);
});
after(async () => { await browser?.close(); });

test('a rebound site name gets 403 for the page and every API request; an allowed name gets the page', async () => {
  const server = await startServer({ args: ['--allow-host', 'music.example'] });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    const origin = `http://rebind.example:${server.port}`;
    const reply = await page.goto(origin + '/');
    assert.equal(reply.status(), 403);
    assert.match(await page.innerText('body'), /rebind\.example/);
    // The page of the rebound name asks its "own" server, as a same-origin page may.
    const answers = await page.evaluate(async () => {
      const dirs = await fetch('/api/dirs?path=/');
      const quiet = await fetch('/api/quiet?on=1', { method: 'POST' });
      return { dirs: dirs.status, quiet: quiet.status, error: (await dirs.json()).error };
    });
    assert.deepEqual(answers, {
      dirs: 403, quiet: 403,
      error: `Anfrage an unbekannten Namen abgelehnt: rebind.example:${server.port} (weitere Namen erlaubt --allow-host)`
    });
    assert.equal((await server.json('/api/status')).quiet, false);

    const allowed = await page.goto(`http://music.example:${server.port}/`);
    assert.equal(allowed.status(), 200);
    await page.waitForFunction(() => typeof S === 'object' && S.status !== null);
  } finally {
    await context.close();
    await server.stop();
  }
});
