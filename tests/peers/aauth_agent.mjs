// An agent and a person server of the agent permission protocol built only
// on outside libraries (jose for tokens and thumbprints,
// http-message-signatures for RFC 9421), to check the daemon and our client
// against code we did not write.
//
//   node aauth_agent.mjs cases <issuer>            signed requests, good and bad; one JSON line each
//   node aauth_agent.mjs pending <issuer> <target> the pending road of a request nobody answers
//   node aauth_agent.mjs verify-token <issuer> <token>
//   node aauth_agent.mjs server <dir>              a verifying person server; port in <dir>/port
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import * as jose from 'jose';
import { httpbis } from 'http-message-signatures';

function newAgent(issuer, sub = 'node-agent@test') {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const jwk = publicKey.export({ format: 'jwk' });
  return { issuer, sub, publicKey, privateKey, jwk: { kty: jwk.kty, crv: jwk.crv, x: jwk.x } };
}

async function agentToken(a, o = {}) {
  const now = Math.floor(Date.now() / 1000);
  const claims = { iss: a.sub, sub: a.sub, ps: o.ps ?? a.issuer, cnf: { jwk: o.jwk ?? a.jwk }, iat: o.iat ?? now, exp: o.exp ?? now + 3600 };
  if (o.alg === 'none') {
    const b = (v) => Buffer.from(JSON.stringify(v)).toString('base64url');
    return b({ alg: 'none', typ: 'aa-agent+jwt' }) + '.' + b(claims) + '.';
  }
  if (o.alg === 'HS256') {
    return new jose.SignJWT(claims).setProtectedHeader({ alg: 'HS256', typ: 'aa-agent+jwt' })
      .sign(Buffer.from(a.jwk.x));
  }
  return new jose.SignJWT(claims).setProtectedHeader({ alg: 'EdDSA', typ: o.typ ?? 'aa-agent+jwt' })
    .sign(o.signWith ?? a.privateKey);
}

function digest(body) {
  return 'sha-256=:' + crypto.createHash('sha256').update(body).digest('base64') + ':';
}

// Builds, signs and sends one request; o names what to get wrong.
async function send(a, method, p, body, o = {}) {
  const url = a.issuer + p;
  const headers = { 'agent-token': o.token ?? await agentToken(a, o.tokenOpts) };
  if (body !== undefined) {
    headers['content-type'] = 'application/json';
    headers['content-digest'] = digest(o.digestOf ?? body);
  }
  const fields = o.fields ?? (body !== undefined ? ['@method', '@target-uri', 'agent-token', 'content-digest'] : ['@method', '@target-uri', 'agent-token']);
  const signer = o.signer ?? a;
  const kid = o.keyid ?? await jose.calculateJwkThumbprint(a.jwk, 'sha256');
  const signed = await httpbis.signMessage({
    name: 'sig1',
    key: { id: kid, alg: 'ed25519', sign: async (data) => crypto.sign(null, data, signer.privateKey) },
    fields,
    params: ['created', 'keyid', 'alg', 'nonce'],
    paramValues: { created: new Date(Date.now() + (o.createdOffset ?? 0) * 1000), nonce: o.nonce ?? crypto.randomBytes(12).toString('base64url') },
  }, { method, url: o.signedUrl ?? url, headers });
  const h = { ...signed.headers };
  if (o.secondLabel) {
    h['Signature-Input'] += ', sig2=("@method");created=1;alg="ed25519";nonce="x"';
    h['Signature'] += ', sig2=:' + Buffer.alloc(64).toString('base64') + ':';
  }
  if (o.padHeaders) for (let i = 0; i < 3; i++) h['x-pad-' + i] = 'p'.repeat(6000);
  const res = await fetch(url, { method, headers: h, body: o.sendBody ?? body });
  return { status: res.status, headers: Object.fromEntries(res.headers), body: await res.text() };
}

async function cases(issuer) {
  const a = newAgent(issuer);
  const other = newAgent(issuer);
  const body = JSON.stringify({ scope: 'exec', target: '/usr/bin/true', justification: 'independent signer' });
  const refusals = {
    'token alg none': { tokenOpts: { alg: 'none' } },
    'token alg HS256': { tokenOpts: { alg: 'HS256' } },
    'token typ': { tokenOpts: { typ: 'JWT' } },
    'token key not Ed25519': { tokenOpts: { jwk: { kty: 'OKP', crv: 'Ed25519', x: Buffer.alloc(31).toString('base64url') } } },
    'token signed by another key': { tokenOpts: { signWith: other.privateKey } },
    'token expired': { tokenOpts: { iat: Math.floor(Date.now() / 1000) - 7200, exp: Math.floor(Date.now() / 1000) - 1 } },
    'token iat ahead': { tokenOpts: { iat: Math.floor(Date.now() / 1000) + 120 } },
    'token ps': { tokenOpts: { ps: 'http://other.example:1' } },
    'token not three parts': { token: 'abc.def' },
    'token over 8 KiB': { token: 'a'.repeat(9000) },
    'keyid not the thumbprint': { keyid: 'not-the-thumbprint' },
    'request signed by another key': { signer: other },
    'agent-token not covered': { fields: ['@method', '@target-uri', 'content-digest'] },
    'content-digest not covered': { fields: ['@method', '@target-uri', 'agent-token'] },
    'target-uri of another host': { signedUrl: issuer.replace('127.0.0.1', 'localhost') + '/permission' },
    'created too old': { createdOffset: -120 },
    'digest of another body': { digestOf: '{}' },
    'two signature labels': { secondLabel: true },
    'headers over 16 KiB': { padHeaders: true },
  };
  const out = [];
  for (const [name, o] of Object.entries(refusals)) out.push({ name, ...(await send(a, 'POST', '/permission', body, o)) });
  const good = await send(a, 'POST', '/permission', body, { nonce: 'replayed-nonce' });
  out.push({ name: 'good', ...good });
  out.push({ name: 'nonce replayed', ...(await send(a, 'POST', '/permission', body, { nonce: 'replayed-nonce' })) });
  out.push({ name: 'body over 64 KiB', ...(await send(a, 'POST', '/permission', JSON.stringify({ scope: 'exec', target: 'x'.repeat(70000) }))) });
  out.push({ name: 'not JSON', ...(await send(a, 'POST', '/permission', '{')) });
  for (const r of out) console.log(JSON.stringify(r));
}

async function pending(issuer, target) {
  const a = newAgent(issuer);
  const other = newAgent(issuer);
  const body = JSON.stringify({ scope: 'exec', target });
  const first = await send(a, 'POST', '/permission', body);
  const loc = new URL(first.headers.location ?? issuer + '/none');
  const steps = [{ name: 'request', ...first }];
  steps.push({ name: 'poll', ...(await send(a, 'GET', loc.pathname)) });
  steps.push({ name: 'poll with another key', ...(await send(other, 'GET', loc.pathname)) });
  steps.push({ name: 'cancel with another key', ...(await send(other, 'DELETE', loc.pathname)) });
  steps.push({ name: 'cancel', ...(await send(a, 'DELETE', loc.pathname)) });
  steps.push({ name: 'poll after cancel', ...(await send(a, 'GET', loc.pathname)) });
  steps.push({ name: 'unknown id', ...(await send(a, 'GET', '/permission/pending/nosuchid')) });
  for (const r of steps) console.log(JSON.stringify(r));
}

async function verifyToken(issuer, token) {
  const jwks = jose.createRemoteJWKSet(new URL(issuer + '/jwks.json'));
  const { payload, protectedHeader } = await jose.jwtVerify(token, jwks, { issuer, typ: 'aa-auth+jwt', algorithms: ['EdDSA'] });
  const set = await (await fetch(issuer + '/jwks.json')).json();
  const thumbprint = await jose.calculateJwkThumbprint(set.keys[0], 'sha256');
  console.log(JSON.stringify({ header: protectedHeader, claims: payload, thumbprint }));
}

// A person server that accepts only requests whose token and signature the
// outside libraries verify: first a pending answer, then the token.
function server(dir) {
  let issuer = '';
  const log = (v) => fs.appendFileSync(path.join(dir, 'log.ndjson'), JSON.stringify(v) + '\n');
  const srv = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString();
    const reply = (status, v, extra = {}) => {
      res.writeHead(status, { 'content-type': 'application/json', ...extra });
      res.end(JSON.stringify(v) + '\n');
    };
    try {
      const token = req.headers['agent-token'];
      const header = jose.decodeProtectedHeader(token);
      if (header.typ !== 'aa-agent+jwt') throw new Error('typ ' + header.typ);
      const unverified = jose.decodeJwt(token);
      const key = await jose.importJWK({ ...unverified.cnf.jwk, alg: 'EdDSA' }, 'EdDSA');
      const { payload } = await jose.jwtVerify(token, key, { algorithms: ['EdDSA'], typ: 'aa-agent+jwt' });
      if (payload.ps !== issuer) throw new Error('ps ' + payload.ps);
      const kid = await jose.calculateJwkThumbprint(payload.cnf.jwk, 'sha256');
      const pub = crypto.createPublicKey({ key: { ...payload.cnf.jwk }, format: 'jwk' });
      const required = ['@method', '@target-uri', 'agent-token'];
      if (req.method === 'POST') required.push('content-digest');
      const ok = await httpbis.verifyMessage({
        keyLookup: async (p) => (p.keyid === kid ? { id: kid, algs: ['ed25519'], verify: async (data, sig) => crypto.verify(null, data, pub, sig) } : null),
        requiredFields: required,
        requiredParams: ['created', 'keyid', 'alg', 'nonce'],
        maxAge: 60,
      }, { method: req.method, url: issuer + req.url, headers: req.headers });
      if (!ok) throw new Error('signature did not verify');
      if (req.method === 'POST' && req.headers['content-digest'] !== digest(body)) throw new Error('content-digest');
      log({ method: req.method, url: req.url, verified: true, sub: payload.sub, body });
      if (req.method === 'POST') return reply(202, { status: 'pending' }, { location: issuer + '/permission/pending/p1', 'retry-after': '1' });
      return reply(200, { auth_token: 'independent', expires_in: 60, scope: 'exec' });
    } catch (e) {
      log({ method: req.method, url: req.url, verified: false, error: String(e) });
      return reply(401, { error: 'unauthorized', reason: String(e) });
    }
  });
  srv.listen(0, '127.0.0.1', () => {
    issuer = 'http://127.0.0.1:' + srv.address().port;
    fs.writeFileSync(path.join(dir, 'port'), String(srv.address().port));
  });
}

const [mode, a1, a2] = process.argv.slice(2);
const run = { cases: () => cases(a1), pending: () => pending(a1, a2), 'verify-token': () => verifyToken(a1, a2), server: () => server(a1) }[mode];
if (!run) {
  console.error('unknown mode ' + mode);
  process.exit(2);
}
Promise.resolve(run()).catch((e) => {
  console.error(e);
  process.exit(1);
});
