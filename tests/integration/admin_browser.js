#!/usr/bin/env node
// Drives headless Chromium through the admin page for the integration tests:
// one browser, one tab with a virtual security key (so passkey approval pages
// can be confirmed), the Network domain recording every request URL, and the
// page's own dialogs answered as told.
//
// Usage: admin_browser.js [profile-dir]
// One JSON command per line on standard input, one JSON line back:
//   {"op":"goto","url":U}                 navigates and waits for the load
//   {"op":"eval","expr":E}                the value of E (promises awaited)
//   {"op":"click","url":U,"button":L}     opens U, clicks button L, waits for
//                                         the approval page's verdict
//   {"op":"answers","confirm":B,"prompt":T}  how the next dialogs are answered
//   {"op":"shot","path":P,"dark":B}       a PNG of the page in that scheme
//   {"op":"requests"}                     every request URL seen so far
//   {"op":"init","script":S}              S runs before each page's scripts
//   {"op":"download","dir":D,"expr":E}    evaluates E, waits for the download
//                                         it starts to end in folder D;
//                                         answers its file name and end state
// Errors answer {"error":TEXT}. Waits are bounded (60 s).
'use strict';
const fs = require('fs');
const readline = require('readline');
const { openTab, sleep, cleanup } = require('./chromium_tab');

async function main() {
  const client = await openTab(['--window-size=1280,900']);
  const { Page, Runtime, Network, Emulation, Browser } = client;
  await Network.enable();
  // The approval page closes its own window when done; the tab holds the key.
  await Page.addScriptToEvaluateOnNewDocument({ source: 'window.close = function () {};' });

  const requests = [];
  Network.requestWillBeSent((p) => requests.push(p.request.url));
  let answers = { confirm: true, prompt: '' };
  Page.javascriptDialogOpening(async (p) => {
    const accept = p.type === 'confirm' ? answers.confirm : true;
    await Page.handleJavaScriptDialog({ accept, promptText: p.type === 'prompt' ? answers.prompt : undefined });
  });

  const downloads = [];  // {guid, name, state} in the order begun
  Browser.downloadWillBegin((p) => downloads.push({ guid: p.guid, name: p.suggestedFilename, state: 'begun' }));
  Browser.downloadProgress((p) => {
    const d = downloads.find((x) => x.guid === p.guid);
    if (d && p.state !== 'inProgress') d.state = p.state;
  });

  async function evaluate(expr) {
    const r = await Runtime.evaluate({ expression: expr, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error('evaluate: ' + JSON.stringify(r.exceptionDetails));
    return r.result.value;
  }
  async function gotoURL(url) {
    const loaded = Page.loadEventFired();
    await Page.navigate({ url });
    await Promise.race([loaded, sleep(60000)]);
    return { url: await evaluate('location.href') };
  }
  async function click(cmd) {
    await gotoURL(cmd.url);
    const deadline = Date.now() + 60000;
    for (;;) {
      const clicked = await evaluate(`(() => {
        const b = [...document.querySelectorAll('button')].find((x) => x.textContent === ${JSON.stringify(cmd.button)});
        if (!b || b.disabled) return false;
        b.click();
        return true;
      })()`);
      if (clicked) break;
      if (Date.now() > deadline) throw new Error('no button ' + cmd.button);
      await sleep(50);
    }
    for (;;) {
      const st = await evaluate(`({cls: document.getElementById('status').className,
        text: document.getElementById('status').textContent})`);
      if (st.cls === 'ok' || st.cls === 'err') return { class: st.cls, status: st.text };
      if (Date.now() > deadline) throw new Error('no outcome: ' + st.text);
      await sleep(50);
    }
  }
  async function download(cmd) {
    await Browser.setDownloadBehavior({ behavior: 'allow', downloadPath: cmd.dir, eventsEnabled: true });
    const from = downloads.length;
    await evaluate(cmd.expr);
    const deadline = Date.now() + 60000;
    for (;;) {
      const d = downloads[from];
      if (d && d.state !== 'begun') return { name: d.name, state: d.state };
      if (Date.now() > deadline) throw new Error(d ? 'download not finished: ' + d.name : 'no download began');
      await sleep(50);
    }
  }
  async function shot(cmd) {
    await Emulation.setEmulatedMedia({ features: [{ name: 'prefers-color-scheme', value: cmd.dark ? 'dark' : 'light' }] });
    await sleep(100);
    const { data } = await Page.captureScreenshot({ format: 'png' });
    fs.writeFileSync(cmd.path, Buffer.from(data, 'base64'));
    return { bytes: data.length };
  }

  const rl = readline.createInterface({ input: process.stdin });
  process.stdout.write(JSON.stringify({ ready: true }) + '\n');
  for await (const line of rl) {
    let out;
    try {
      const cmd = JSON.parse(line);
      if (cmd.op === 'quit') break;
      if (cmd.op === 'goto') out = await gotoURL(cmd.url);
      else if (cmd.op === 'eval') out = { value: await evaluate(cmd.expr) };
      else if (cmd.op === 'click') out = await click(cmd);
      else if (cmd.op === 'answers') { answers = { confirm: !!cmd.confirm, prompt: cmd.prompt || '' }; out = {}; }
      else if (cmd.op === 'shot') out = await shot(cmd);
      else if (cmd.op === 'download') out = await download(cmd);
      else if (cmd.op === 'requests') out = { urls: requests.slice() };
      else if (cmd.op === 'init') { await Page.addScriptToEvaluateOnNewDocument({ source: cmd.script }); out = {}; }
      else out = { error: 'unknown op ' + cmd.op };
    } catch (e) {
      out = { error: String(e && e.message ? e.message : e) };
    }
    process.stdout.write(JSON.stringify(out) + '\n');
  }
  await client.close();
  await cleanup();
  process.exit(0);
}

main().catch(async (e) => {
  process.stdout.write(JSON.stringify({ error: String(e && e.message ? e.message : e) }) + '\n');
  await cleanup();
  process.exit(1);
});
