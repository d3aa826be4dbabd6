// An S3 store for tests: s3rver behind a recording proxy.
//
//   node s3_store.js <dir>
//
// Writes the proxy's port to <dir>/port once both listen. Every request that
// reaches the proxy is appended to <dir>/requests.ndjson with its headers, its
// body, the Authorization that aws4 computes for the same signed headers and
// whether its Content-MD5 (if any) matches the body. While <dir>/down exists
// the proxy answers 503 without forwarding. GET /__objects lists the bucket's
// objects as read back from s3rver (key, body, metadata).
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const crypto = require('crypto');
const modules = path.join(__dirname, '..', 'node_modules');
const S3rver = require(path.join(modules, 's3rver'));
const aws4 = require(path.join(modules, 'aws4'));

const dir = process.argv[2];
const bucket = 'audit';
const creds = { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' };

function readBody(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
  });
}

function signedRequest(port, method, p) {
  const opts = { host: '127.0.0.1:' + port, path: p, method, service: 's3', region: 'us-east-1' };
  aws4.sign(opts, creds);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, method, headers: opts.headers }, (res) => {
      readBody(res).then((body) => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

function resign(req) {
  const auth = req.headers['authorization'] || '';
  const m = /Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([^,]+),/.exec(auth);
  if (!m) return '';
  const headers = {};
  for (const name of m[4].split(';')) headers[name] = req.headers[name];
  // No body: the payload hash comes from the signed x-amz-content-sha256, and
  // aws4 adds no header of its own when the signed ones carry the date.
  const opts = { host: req.headers.host, path: req.url, method: req.method, service: 's3', region: m[3], headers };
  aws4.sign(opts, creds);
  return opts.headers.Authorization || opts.headers.authorization || '';
}

async function main() {
  const store = new S3rver({ address: '127.0.0.1', port: 0, silent: true,
    directory: path.join(dir, 'data'), configureBuckets: [{ name: bucket }] });
  const addr = await store.run();
  const s3port = addr.port;

  const proxy = http.createServer(async (req, res) => {
    const body = await readBody(req);
    if (req.method === 'GET' && req.url === '/__objects') {
      const list = await signedRequest(s3port, 'GET', '/' + bucket + '?list-type=2');
      const keys = [...list.body.toString().matchAll(/<Key>([^<]*)<\/Key>/g)].map((x) => x[1]);
      const out = [];
      for (const key of keys) {
        const obj = await signedRequest(s3port, 'GET', '/' + bucket + '/' + key.split('/').map(encodeURIComponent).join('/'));
        const meta = {};
        for (const [k, v] of Object.entries(obj.headers)) if (k.startsWith('x-amz-meta-')) meta[k] = v;
        out.push({ key, body: obj.body.toString(), meta });
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(out));
      return;
    }
    const down = fs.existsSync(path.join(dir, 'down'));
    const md5 = req.headers['content-md5'];
    const rec = { method: req.method, url: req.url, headers: req.headers, body: body.toString(),
      aws4Authorization: resign(req), down,
      md5Ok: md5 === undefined ? null : md5 === crypto.createHash('md5').update(body).digest('base64') };
    fs.appendFileSync(path.join(dir, 'requests.ndjson'), JSON.stringify(rec) + '\n');
    if (down) {
      res.writeHead(503);
      res.end('store down');
      return;
    }
    const fwd = http.request({ host: '127.0.0.1', port: s3port, path: req.url, method: req.method,
      headers: req.headers }, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    fwd.on('error', () => { res.writeHead(502); res.end(); });
    fwd.end(body);
  });
  proxy.listen(0, '127.0.0.1', () => {
    fs.writeFileSync(path.join(dir, 'port.tmp'), String(proxy.address().port));
    fs.renameSync(path.join(dir, 'port.tmp'), path.join(dir, 'port'));
  });
}

main().catch((e) => { console.error(e); process.exit(1); });
