// One headless Chromium for a test driver: started on a profile directory
// (the caller's, argument 1 of the driver, or a new one removed at exit),
// killed when the driver exits, and its first tab opened over the DevTools
// protocol with a virtual security key (CTAP2.1 over USB, resident keys,
// user verification, PRF), so passkey pages can be confirmed.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const CDP = require('chrome-remote-interface');

function startBrowser(extraArgs) {
  const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
  const ownProfile = !process.argv[2];
  const profile = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  const browser = spawn(chromium, [
    '--headless=new', '--no-sandbox', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-gpu', ...extraArgs, `--user-data-dir=${profile}`,
    '--remote-debugging-port=0', 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });

  let cleaned = false;
  function cleanup() {
    if (cleaned) return;
    cleaned = true;
    try { browser.kill('SIGKILL'); } catch (e) { /* gone */ }
    if (ownProfile) {
      try { fs.rmSync(profile, { recursive: true, force: true }); } catch (e) { /* best effort */ }
    }
  }
  process.on('exit', cleanup);
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => { cleanup(); process.exit(1); });
  return browser;
}

function devtoolsPort(browser) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(() => reject(new Error('chromium did not start: ' + buf)), 60000);
    browser.stderr.on('data', (d) => {
      buf += d.toString();
      const m = buf.match(/DevTools listening on ws:\/\/[^:]+:(\d+)\//);
      if (m) { clearTimeout(timer); resolve(Number(m[1])); }
    });
    browser.on('exit', (code) => reject(new Error('chromium exited ' + code + ': ' + buf)));
  });
}

// The DevTools client of the first tab, with Page, Runtime and WebAuthn
// enabled and the virtual key added.
async function openTab(extraArgs = []) {
  const browser = startBrowser(extraArgs);
  const port = await devtoolsPort(browser);
  const targets = await CDP.List({ port });
  const page = targets.find((t) => t.type === 'page');
  const client = await CDP({ port, target: page });
  const { Page, Runtime, WebAuthn } = client;
  await Page.enable();
  await Runtime.enable();
  await WebAuthn.enable({ enableUI: false });
  await replaceKey(client);
  return client;
}

// Puts a new virtual key in place of the tab's present one (a second
// person's key, or a key that holds no credential yet).
// A new, empty virtual key; prf false makes one without PRF (hmac-secret).
async function replaceKey(client, prf = true) {
  const { WebAuthn } = client;
  if (client.qvKey) await WebAuthn.removeVirtualAuthenticator({ authenticatorId: client.qvKey });
  const { authenticatorId } = await WebAuthn.addVirtualAuthenticator({
    options: {
      protocol: 'ctap2', ctap2Version: 'ctap2_1', transport: 'usb', hasResidentKey: true,
      hasUserVerification: true, isUserVerified: true, hasPrf: prf, automaticPresenceSimulation: true,
    },
  });
  client.qvKey = authenticatorId;
}

async function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

module.exports = { openTab, replaceKey, sleep };
