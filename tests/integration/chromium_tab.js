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

// The browser of this driver: killed (it stays in the driver's process
// group, which the harness ends as a whole), then its profile removed when
// the driver made it.
let current = null;

function startBrowser(extraArgs) {
  const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
  const ownProfile = !process.argv[2];
  const profile = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chromium-'));
  const browser = spawn(chromium, [
    '--headless=new', '--no-sandbox', '--disable-background-networking', '--disable-component-update',
    '--no-first-run', '--disable-gpu', ...extraArgs, `--user-data-dir=${profile}`,
    '--remote-debugging-port=0', 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  current = { browser, profile, ownProfile, cleaned: false };
  process.on('exit', killNow);
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(sig, () => { killNow(); process.exit(1); });
  return browser;
}

function kill(browser) {
  try { browser.kill('SIGKILL'); } catch (e) { /* gone */ }
}

// The browser's helper processes (every descendant), found while it runs:
// once it is gone they are no longer its children.
function descendants(pid) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(fields[1]));
    } catch (e) { /* gone */ }
  }
  const out = [];
  let frontier = [pid];
  while (frontier.length) {
    const next = [];
    for (const [p, pp] of parent) if (frontier.includes(pp)) next.push(p);
    out.push(...next);
    frontier = next;
  }
  return out;
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return false; }
}

// The profile made here, and the folder of the browser's singleton socket
// (org.chromium.Chromium.* in the temporary folder, which the profile links
// to), which a killed browser leaves behind. True once both are gone.
function removeProfile() {
  if (!current.ownProfile) return true;
  if (current.singleton === undefined) {
    current.singleton = null;
    try {
      const dir = path.dirname(fs.readlinkSync(path.join(current.profile, 'SingletonSocket')));
      if (path.dirname(dir) === path.resolve(os.tmpdir()) && path.basename(dir).startsWith('org.chromium.Chromium.')) {
        current.singleton = dir;
      }
    } catch (e) { /* none */ }
  }
  for (const dir of [current.singleton, current.profile]) {
    if (!dir) continue;
    try { fs.rmSync(dir, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 }); } catch (e) { /* again */ }
  }
  return [current.singleton, current.profile].every((d) => !d || !fs.existsSync(d));
}

// At exit nothing can be awaited: the profile is removed at once, with
// retries while the dying browser still writes there.
function killNow() {
  if (!current || current.cleaned) return;
  current.cleaned = true;
  kill(current.browser);
  removeProfile();
}

// Ends the browser and waits for it to be gone before its profile is
// removed, so that nothing is written there afterwards.
async function cleanup() {
  if (!current || current.cleaned) return;
  current.cleaned = true;
  const { browser } = current;
  const helpers = browser.exitCode === null && browser.signalCode === null ? descendants(browser.pid) : [];
  if (browser.exitCode === null && browser.signalCode === null) {
    // Asked to end first, so that it removes what it made; killed if it
    // does not.
    const gone = new Promise((r) => browser.once('exit', () => r(true)));
    try { browser.kill('SIGTERM'); } catch (e) { /* gone */ }
    if (!(await Promise.race([gone, sleep(5000).then(() => false)]))) {
      kill(browser);
      await Promise.race([gone, sleep(5000)]);
    }
  } else {
    kill(browser);
  }
  // Its helpers may still write there for a moment after it.
  for (let i = 0; i < 50 && helpers.some(alive); i++) await sleep(100);
  for (const pid of helpers) { try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ } }
  for (let i = 0; i < 50 && !removeProfile(); i++) await sleep(100);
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

module.exports = { openTab, replaceKey, sleep, cleanup };
