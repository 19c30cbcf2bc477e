// A stand-in for tessarine-server on real sockets: the page at "/" and the fake JSON
// API, with the options the real program takes (--port, --bind, --config). It lets
// the starter and the page be tried over HTTP before a real server is at hand.
import http from 'node:http';
import fs from 'node:fs';
import { parseArgs } from 'node:util';
import { FakeApi } from './support.mjs';

const { values } = parseArgs({
  options: { port: { type: 'string' }, bind: { type: 'string', default: '127.0.0.1' }, config: { type: 'string' } },
  strict: false
});
const fake = new FakeApi();
if (values.config && fs.existsSync(values.config)) {
  const setup = JSON.parse(fs.readFileSync(values.config, 'utf8'));
  if (setup.host) fake.status.host = setup.host;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', c => chunks.push(c));
  req.on('end', async () => {
    const url = new URL(req.url, 'http://stand-in');
    let body;
    if (chunks.length) { try { body = JSON.parse(Buffer.concat(chunks).toString('utf8')); } catch { body = undefined; } }
    const r = await fake.reply({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), body });
    const text = r.json !== undefined ? JSON.stringify(r.json) : r.body ?? '';
    res.writeHead(r.status, { 'Content-Type': r.json !== undefined ? 'application/json; charset=utf-8' : r.type || 'text/plain', 'Cache-Control': 'no-store' });
    res.end(text);
  });
});
server.listen(Number(values.port), values.bind, () => console.log(`listening on ${values.bind}:${values.port}`));
