#!/usr/bin/env node
// Drives headless Chromium through the passkey pages for the integration
// tests: one browser, one tab with a virtual security key (CTAP2.1 over USB,
// resident keys, user verification, PRF), kept for the life of the process
// so a passkey registered on one page signs on the next.
//
// Usage: passkey_browser.js [profile-dir]
// Reads one JSON command per line on standard input and answers one JSON
// line on standard output:
//   {"op":"click","url":U,"button":LABEL}
//       opens U, clicks the button with that label, waits for the page's
//       status to turn green or red, and answers
//       {"class":"ok"|"err","status":TEXT,"finish":BODY|null,"mode":...,
//        "buttons":[LABEL...]}
//       where BODY is the last finish body the page sent (for replays).
//   {"op":"newkey","prf":false?}
//       replaces the virtual key with a new, empty one (without PRF when
//       prf is false)
//   {"op":"text","url":U,"until":T?}
//       opens U and answers {"text":BODY TEXT}, once it holds T when given
//   {"op":"quit"}
// Errors answer {"error":TEXT}. Waits are bounded (60 s).
'use strict';
const readline = require('readline');
const { openTab, replaceKey, sleep, cleanup } = require('./chromium_tab');

// Recorded before the page's own script runs: the finish bodies, and a
// window that does not close itself (the tab holds the virtual key).
const recorder = `
  window.__qvFinish = null;
  window.close = function () {};
  const realFetch = window.fetch.bind(window);
  window.fetch = function (url, init) {
    if (String(url).endsWith('/finish') && init && init.body) window.__qvFinish = init.body;
    return realFetch(url, init);
  };`;

async function main() {
  const client = await openTab();
  const { Page, Runtime } = client;
  await Page.addScriptToEvaluateOnNewDocument({ source: recorder });

  async function evaluate(expr) {
    const r = await Runtime.evaluate({ expression: expr, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error('evaluate: ' + JSON.stringify(r.exceptionDetails));
    return r.result.value;
  }

  async function click(cmd) {
    await Page.navigate({ url: cmd.url });
    const deadline = Date.now() + 60000;
    // The page builds its buttons from its script; click the real one. A
    // forwarding file navigates on to the page, so a document may go away
    // under an evaluation: that is retried.
    for (;;) {
      let clicked = false;
      try {
        clicked = await evaluate(`(() => {
          const b = [...document.querySelectorAll('button')].find((x) => x.textContent === ${JSON.stringify(cmd.button)});
          if (!b || b.disabled || !document.getElementById('status')) return false;
          b.click();
          return true;
        })()`);
      } catch (e) { /* navigating */ }
      if (clicked) break;
      if (Date.now() > deadline) throw new Error('no button ' + cmd.button);
      await sleep(50);
    }
    for (;;) {
      const st = await evaluate(`({cls: document.getElementById('status').className,
        text: document.getElementById('status').textContent, finish: window.__qvFinish,
        mode: JSON.parse(document.getElementById('qv-data').textContent).mode,
        buttons: [...document.querySelectorAll('button')].map((x) => x.textContent)})`);
      if (st.cls === 'ok' || st.cls === 'err') {
        return { class: st.cls, status: st.text, finish: st.finish, mode: st.mode, buttons: st.buttons };
      }
      if (Date.now() > deadline) throw new Error('no outcome: ' + st.text);
      await sleep(50);
    }
  }

  async function text(cmd) {
    const loaded = Page.loadEventFired();
    const nav = await Page.navigate({ url: cmd.url });
    await Promise.race([loaded, sleep(60000)]);
    const deadline = Date.now() + 60000;
    let body = '';
    for (;;) {
      body = await evaluate('document.body ? document.body.innerText : ""');
      if (!cmd.until || body.includes(cmd.until) || Date.now() > deadline) break;
      await sleep(100);
    }
    return { text: body, error: nav.errorText || undefined };
  }

  const rl = readline.createInterface({ input: process.stdin });
  process.stdout.write(JSON.stringify({ ready: true }) + '\n');
  for await (const line of rl) {
    let out;
    try {
      const cmd = JSON.parse(line);
      if (cmd.op === 'quit') break;
      if (cmd.op === 'click') out = await click(cmd);
      else if (cmd.op === 'text') out = await text(cmd);
      else if (cmd.op === 'newkey') { await replaceKey(client, cmd.prf !== false); out = {}; }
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
