// An HTTP receiver for the OTLP and webhook sinks.
//
//   node receiver.js <dir>
//
// Writes its port to <dir>/port. Each request is appended to
// <dir>/requests.ndjson with its path, headers, body and, for "/v1/logs", the
// list of ways in which the body breaks the OTLP/JSON logs shape. The answer
// follows <dir>/mode: "ok" (or no file) 200, "500" a 500, "stall" never
// answers, "close" drops the connection.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const dir = process.argv[2];

function checkAnyValue(v, where, errs) {
  if (typeof v !== 'object' || v === null) return errs.push(where + ': value is not an object');
  const keys = Object.keys(v);
  if (keys.length !== 1) return errs.push(where + ': value has ' + keys.length + ' members');
  const k = keys[0];
  if (k === 'stringValue' && typeof v[k] !== 'string') errs.push(where + ': stringValue is not text');
  else if (k === 'intValue' && !(typeof v[k] === 'string' && /^-?\d+$/.test(v[k]))) errs.push(where + ': intValue is not decimal text');
  else if (k !== 'stringValue' && k !== 'intValue') errs.push(where + ': unexpected value type ' + k);
}

function checkAttrs(list, where, errs) {
  if (!Array.isArray(list)) return errs.push(where + ': attributes is not a list');
  list.forEach((a, i) => {
    if (typeof a.key !== 'string') errs.push(where + '[' + i + ']: key is not text');
    checkAnyValue(a.value, where + '[' + i + ']', errs);
  });
}

function checkOTLP(text) {
  const errs = [];
  let body;
  try { body = JSON.parse(text); } catch (e) { return ['not JSON']; }
  if (!Array.isArray(body.resourceLogs) || body.resourceLogs.length === 0) return ['no resourceLogs'];
  for (const rl of body.resourceLogs) {
    checkAttrs(rl.resource && rl.resource.attributes, 'resource.attributes', errs);
    if (!Array.isArray(rl.scopeLogs) || rl.scopeLogs.length === 0) { errs.push('no scopeLogs'); continue; }
    for (const sl of rl.scopeLogs) {
      if (!sl.scope || typeof sl.scope.name !== 'string') errs.push('scope.name is not text');
      if (!Array.isArray(sl.logRecords) || sl.logRecords.length === 0) { errs.push('no logRecords'); continue; }
      for (const r of sl.logRecords) {
        if (!(typeof r.timeUnixNano === 'string' && /^\d+$/.test(r.timeUnixNano))) errs.push('timeUnixNano is not decimal text');
        if (typeof r.severityNumber !== 'number') errs.push('severityNumber is not a number');
        if (typeof r.severityText !== 'string') errs.push('severityText is not text');
        checkAnyValue(r.body, 'body', errs);
        checkAttrs(r.attributes, 'attributes', errs);
      }
    }
  }
  return errs;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString();
    let mode = 'ok';
    try { mode = fs.readFileSync(path.join(dir, 'mode'), 'utf8').trim(); } catch (e) { /* default */ }
    const rec = { method: req.method, path: req.url, headers: req.headers, body, mode };
    if (req.url === '/v1/logs') rec.shapeErrors = checkOTLP(body);
    fs.appendFileSync(path.join(dir, 'requests.ndjson'), JSON.stringify(rec) + '\n');
    if (mode === 'stall') return;
    if (mode === 'close') { req.socket.destroy(); return; }
    res.writeHead(mode === '500' ? 500 : 200, { 'content-type': 'text/plain' });
    res.end(mode === '500' ? 'boom' : 'ok');
  });
});
server.listen(0, '127.0.0.1', () => {
  fs.writeFileSync(path.join(dir, 'port.tmp'), String(server.address().port));
  fs.renameSync(path.join(dir, 'port.tmp'), path.join(dir, 'port'));
});
