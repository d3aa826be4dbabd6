// The admin page: one self-contained document (markup, style, script), served
// from memory. It talks only to the server that delivered it, by relative
// paths; every text it inserts goes in as text, never as markup.

#include "admin/internal.h"

namespace quorvance::admin {

namespace {

// The QVPAGE delimiter is needed because the script itself contains a closing parenthesis followed
// by a quote, which would end a plain raw string. Startup restores the tab, opens the stream,
// probes for peers and loads every view; later, stream events and a 30 s timer refresh the inbox,
// and successful changes reload everything. The inbox merges listed and pushed prompts by id, the
// listed one winning, so a prompt known both ways counts once. Stream chunks may split an event
// anywhere, so text is buffered until a blank line completes it. The script finds elements by id:
// rename both sides together.
constexpr std::string_view kPage = R"QVPAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>quorvance admin</title>
<link id="favicon" rel="icon" href="data:,">
<style>
:root { --bg:#f7f7f8; --panel:#fff; --fg:#1d1d1f; --muted:#6b6b73; --line:#e3e3e8; --accent:#2f6fec;
  --warn:#b25b00; --bad:#c62828; --ok:#2e7d32; --chip:#eef1f6; --approved:#f0faf0; --denied:#fdf2f2; }
@media (prefers-color-scheme: dark) {
  :root { --bg:#16171a; --panel:#1f2024; --fg:#ececf1; --muted:#9a9aa5; --line:#33343a; --accent:#6d9bff;
    --warn:#f0a24a; --bad:#ff6b6b; --ok:#6fcf73; --chip:#2a2c33; --approved:#1d2b1f; --denied:#35201f; }
}
* { box-sizing: border-box; }
[hidden] { display:none !important; }
body { margin:0; font:14px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif; background:var(--bg); color:var(--fg); }
header { display:flex; align-items:center; gap:14px; padding:10px 16px; background:var(--panel); border-bottom:1px solid var(--line); position:sticky; top:0; z-index:5; }
header .brand { font-weight:600; }
header .summary { color:var(--muted); flex:1; }
button { font:inherit; padding:5px 11px; border-radius:6px; border:1px solid var(--line); background:var(--panel); color:var(--fg); cursor:pointer; }
button.primary { background:var(--accent); border-color:var(--accent); color:#fff; }
button.danger { color:var(--bad); }
button:disabled { opacity:.55; cursor:default; }
#inboxBtn.hot { background:var(--bad); color:#fff; border-color:var(--bad); }
#menuBtn { display:none; }
.layout { display:flex; min-height:calc(100vh - 52px); }
nav { width:200px; padding:12px 8px; border-right:1px solid var(--line); background:var(--panel); }
nav button { display:flex; justify-content:space-between; width:100%; border:0; text-align:left; margin-bottom:2px; background:transparent; }
nav button.active { background:var(--chip); font-weight:600; }
.badge { display:inline-block; min-width:20px; padding:0 6px; border-radius:10px; background:var(--chip); color:var(--fg); font-size:12px; text-align:center; }
.badge.hot { background:var(--bad); color:#fff; }
main { flex:1; padding:18px 22px; max-width:1100px; }
section { display:none; } section.active { display:block; }
h2 { margin:0 0 12px; font-size:18px; }
table { width:100%; border-collapse:collapse; background:var(--panel); border:1px solid var(--line); }
th, td { text-align:left; padding:6px 8px; border-bottom:1px solid var(--line); vertical-align:top; }
th { color:var(--muted); font-weight:500; }
tr.approved td { background:var(--approved); } tr.denied td { background:var(--denied); }
a { color:var(--accent); }
code, .mono { font-family:ui-monospace,Menlo,monospace; font-size:12.5px; word-break:break-all; }
.tag { display:inline-block; padding:0 6px; margin:1px 2px; border-radius:4px; background:var(--chip); font-size:12px; }
.tag.user { background:var(--accent); color:#fff; }
.row { display:flex; gap:8px; margin:8px 0 14px; align-items:center; flex-wrap:wrap; }
input[type=text], input[type=number], select { font:inherit; padding:5px 8px; border-radius:6px; border:1px solid var(--line); background:var(--panel); color:var(--fg); }
input[type=text] { min-width:320px; }
.prompt { display:flex; gap:12px; align-items:flex-start; padding:10px 12px; background:var(--panel); border:1px solid var(--line); border-radius:8px; margin-bottom:8px; cursor:pointer; }
.prompt:focus { outline:2px solid var(--accent); }
.prompt .body { flex:1; } .prompt .title { font-weight:600; } .prompt .detail { color:var(--muted); white-space:pre-wrap; word-break:break-all; }
.muted { color:var(--muted); }
.warnings { border:1px solid var(--warn); color:var(--warn); border-radius:6px; padding:8px 10px; margin-bottom:10px; }
.card { background:var(--panel); border:1px solid var(--line); border-radius:8px; padding:10px 12px; margin-bottom:8px; }
.card summary { cursor:pointer; }
pre { background:var(--panel); border:1px solid var(--line); padding:10px; border-radius:6px; overflow:auto; }
#toast { position:fixed; bottom:18px; left:50%; transform:translateX(-50%); padding:8px 14px; border-radius:6px; background:#333; color:#fff; display:none; z-index:20; }
#toast.error { background:var(--bad); }
#auth { display:none; margin:12px 22px; padding:10px 14px; border:1px solid var(--bad); border-radius:8px; color:var(--bad); background:var(--panel); }
dialog { border:1px solid var(--line); border-radius:10px; background:var(--panel); color:var(--fg); max-width:560px; width:92%; }
dialog .detail { white-space:pre-wrap; word-break:break-all; }
@media (max-width:880px) {
  #menuBtn { display:inline-block; }
  nav { display:none; position:absolute; z-index:6; height:100%; }
  nav.open { display:block; }
}
</style>
</head>
<body>
<header>
  <button id="menuBtn" aria-label="menu">☰</button>
  <span class="brand">quorvance admin</span>
  <select id="peerSelect" hidden></select>
  <span class="summary" id="summary">loading…</span>
  <button id="inboxBtn">Inbox <span id="inboxCount">0</span></button>
</header>
<div id="auth"></div>
<div class="layout">
<nav id="nav">
  <button data-tab="inbox">Inbox <span class="badge" id="navInbox">0</span></button>
  <button data-tab="sessions">Sessions</button>
  <button data-tab="trust">Trust</button>
  <button data-tab="quarantine">Quarantine</button>
  <button data-tab="audit">Audit log</button>
  <button data-tab="profiles">Profiles</button>
  <button data-tab="config">Raw config</button>
</nav>
<main>
<section id="tab-inbox"><h2>Pending approvals.</h2><div id="inboxList" class="muted">loading…</div></section>
<section id="tab-sessions"><h2>Agent sessions.</h2>
  <label class="row"><input type="checkbox" id="recent"> Show recent (last 1h, including closed)</label>
  <div id="sessionList" class="muted">loading…</div></section>
<section id="tab-trust"><h2>Trust.</h2>
  <div class="row"><input type="text" id="trustInput" placeholder="/usr/bin/tool, host:port, or URL"><button class="primary" id="trustAdd">Add path</button></div>
  <div id="trustWarnings"></div>
  <table><thead><tr><th>target</th><th>sources</th><th></th></tr></thead><tbody id="trustRows"><tr><td colspan="3" class="muted">loading…</td></tr></tbody></table></section>
<section id="tab-quarantine"><h2>Quarantine.</h2>
  <h3>Paths</h3>
  <div class="row"><input type="text" id="qpInput" placeholder="/path/to/binary"><button class="primary" id="qpAdd">Quarantine path</button></div>
  <table><thead><tr><th>path</th><th>sources</th><th></th></tr></thead><tbody id="qpRows"><tr><td colspan="3" class="muted">loading…</td></tr></tbody></table>
  <h3>Binaries</h3>
  <table><thead><tr><th>binary</th><th>hash</th><th>quarantined</th><th></th></tr></thead><tbody id="qbRows"><tr><td colspan="4" class="muted">loading…</td></tr></tbody></table></section>
<section id="tab-audit"><h2>Audit log.</h2>
  <div class="row">
    <select id="auditKind">
      <option value="">all kinds</option><option>approved</option><option>approved.once</option><option>denied</option><option>denied.once</option>
      <option>block</option><option>quarantine</option><option>admin.approved</option><option>admin.failed</option><option>admin.denied</option><option>admin.reload</option>
    </select>
    <input type="number" id="auditLimit" min="1" max="1000" value="100">
    <button id="auditRefresh">Refresh</button>
  </div>
  <table><thead><tr><th>seq</th><th>time (UTC)</th><th>kind</th><th>session</th><th>scope</th><th>target</th><th>reason</th></tr></thead><tbody id="auditRows"><tr><td colspan="7" class="muted">loading…</td></tr></tbody></table>
  <div class="row" id="reportRow">Report:
    <button id="repHtml" data-format="html">HTML</button>
    <button id="repCsv" data-format="csv">CSV</button>
    <button id="repJson" data-format="json">JSON</button></div></section>
<section id="tab-profiles"><h2>Profiles.</h2>
  <div class="row"><select id="profileSelect"></select><button class="primary" id="profileLoad">Load profile</button></div>
  <table><thead><tr><th>profile</th><th>kind</th><th>state</th><th></th></tr></thead><tbody id="profileRows"><tr><td colspan="4" class="muted">loading…</td></tr></tbody></table></section>
<section id="tab-config"><h2>Raw config.</h2>
  <div class="row">File: <code id="cfgPath">loading…</code><button id="cfgReload">Reload from disk</button></div>
  <pre id="cfgText">loading…</pre></section>
</main>
</div>
<dialog id="promptDlg">
  <div class="muted" id="dlgKind"></div><h3 id="dlgTitle"></h3><div class="detail" id="dlgDetail"></div>
  <div class="row">
    <button data-policy="allow-once">Allow once</button><button data-policy="deny-once">Deny once</button>
    <button data-policy="trust">Trust</button><button data-policy="quarantine" class="danger">Quarantine</button>
  </div>
</dialog>
<dialog id="previewDlg"><h3 id="pvName"></h3><div id="pvMeta"></div><ul id="pvList" class="mono"></ul><button id="pvClose">Close</button></dialog>
<div id="toast"></div>
<script>
"use strict";
const $ = (id) => document.getElementById(id);
const TABS = ["inbox","sessions","trust","quarantine","audit","profiles","config"];
const GUARDED = ["/bin/sh","/bin/bash","/bin/dash","/usr/bin/sudo","/usr/bin/su","/usr/bin/systemctl","/usr/bin/login","/sbin/init","/lib/systemd/systemd","/bin/login"];
// The admin token lives in this tab's session storage, which no other
// origin (another port on this host included) can read, and goes out only
// as a header. The token link puts it there and leaves the address bar.
const adminToken = (() => {
  const q = new URLSearchParams(location.search);
  const t = q.get("token");
  if (t) {
    sessionStorage.setItem("quorvance_admin_token", t);
    q.delete("token");
    const rest = q.toString();
    history.replaceState(null, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
  }
  return sessionStorage.getItem("quorvance_admin_token") || "";
})();
function authHeaders(more) {
  const h = Object.assign({}, more || {});
  if (adminToken) h["Authorization"] = "Bearer " + adminToken;
  return h;
}
let selectedPeer = sessionStorage.getItem("quorvance_selected_peer") || "";
let bridgeMode = false;
let pending = [];
// Prompts the daemons pushed to this bridge (an admin change's confirmation
// among them, which no daemon lists as pending), by id, until settled.
const pushed = new Map();
let shown = null;

function esc(s) {
  return String(s == null ? "" : s).replace(/[&<>"']/g, (c) => ({"&":"&amp;","<":"&lt;",">":"&gt;","\"":"&quot;","'":"&#39;"})[c]);
}
function el(tag, attrs, ...kids) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") e.className = v; else if (k.startsWith("on")) e.addEventListener(k.slice(2), v); else e.setAttribute(k, v);
  }
  for (const k of kids) e.append(k instanceof Node ? k : document.createTextNode(k == null ? "" : String(k)));
  return e;
}
function api(path) {
  if (!selectedPeer) return "/admin/api/" + path;
  return "/admin/api/" + path + (path.includes("?") ? "&" : "?") + "peer=" + encodeURIComponent(selectedPeer);
}
let toastTimer = 0;
function toast(msg, error) {
  const t = $("toast");
  t.textContent = msg; t.className = error ? "error" : ""; t.style.display = "block";
  clearTimeout(toastTimer); toastTimer = setTimeout(() => { t.style.display = "none"; }, 3500);
}
function needToken() {
  const a = $("auth");
  a.textContent = "This page needs the admin token. On this machine run `sudo quorvance admin` and open the address it prints after \"admin UI with token:\".";
  a.style.display = "block";
}
// A bridge with no daemon connected answers every read so; the page says
// why it shows nothing rather than "loading…".
function noDaemon() {
  const a = $("auth");
  a.textContent = "No daemon is connected to this bridge: it is stopped, unreachable, or starting and waiting for its passkey unseal (on its host, `quorvance status` says which). Reload this page once it is connected.";
  a.style.display = "block";
  for (const id of ["inboxList", "sessionList"]) { if ($(id).textContent === "loading…") $(id).textContent = "No daemon connected."; }
}
async function getJSON(path) {
  const r = await fetch(api(path), {headers: authHeaders()});
  const text = await r.text();
  if (r.status === 401) needToken();
  if (r.status === 503 && text.includes("\"no_peer\"")) noDaemon();
  if (!r.ok) throw new Error("HTTP " + r.status + ": " + text.trim());
  return JSON.parse(text);
}
async function change(method, path, body) {
  const r = await fetch(api(path), {method, headers: authHeaders({"Content-Type": "application/json"}), body: JSON.stringify(body || {})});
  if (r.status === 204) return true;
  if (r.ok) { try { return await r.json(); } catch (e) { return true; } }
  if (r.status === 401 && (await r.clone().text()).includes("admin token required")) needToken();
  let msg = "HTTP " + r.status;
  try { const j = await r.json(); if (j && j.error) msg = j.error; } catch (e) {}
  throw new Error("Failed: " + msg);
}
function fail(e) { toast(String(e && e.message || e), true); }
function age(iso) {
  const t = Date.parse(iso); if (!t) return "";
  const s = Math.max(0, Math.round((Date.now() - t) / 1000));
  return s < 60 ? s + "s" : Math.floor(s / 60) + "m" + (s % 60) + "s";
}
function utc(iso) { const t = new Date(iso); return isNaN(t) ? "" : t.toISOString().slice(0, 19).replace("T", " "); }

function selectTab(name) {
  if (!TABS.includes(name)) name = "inbox";
  for (const t of TABS) $("tab-" + t).classList.toggle("active", t === name);
  for (const b of document.querySelectorAll("nav button")) b.classList.toggle("active", b.dataset.tab === name);
  localStorage.setItem("admin.activeTab", name);
  if (window.matchMedia("(max-width:880px)").matches) $("nav").classList.remove("open");
}

function favicon(n) {
  const c = document.createElement("canvas"); c.width = c.height = 32;
  const g = c.getContext("2d");
  g.fillStyle = "#2f6fec"; g.fillRect(4, 4, 24, 24);
  if (n > 0) {
    g.fillStyle = "#d32f2f"; g.beginPath(); g.arc(22, 10, 10, 0, 7); g.fill();
    g.fillStyle = "#fff"; g.font = "bold 12px sans-serif"; g.textAlign = "center"; g.textBaseline = "middle";
    g.fillText(n > 9 ? "9+" : String(n), 22, 11);
  }
  $("favicon").href = c.toDataURL();
  $("favicon").dataset.count = n > 9 ? "9+" : String(n);
}

async function loadPending() {
  try {
    const j = await getJSON("pending");
    pending = j.prompts || [];
    renderInbox();
  } catch (e) { fail(e); }
}
function renderInbox() {
  const listed = new Set(pending.map((p) => p.id));
  const all = pending.concat([...pushed.values()].filter((p) => !listed.has(p.id)))
    .sort((a, b) => String(b.created_at).localeCompare(String(a.created_at)));
  const n = all.length;
  $("inboxCount").textContent = n; $("navInbox").textContent = n;
  $("inboxBtn").classList.toggle("hot", n > 0); $("navInbox").classList.toggle("hot", n > 0);
  favicon(n);
  const list = $("inboxList"); list.replaceChildren(); list.className = "";
  if (!n) { list.className = "muted"; list.textContent = "No pending prompts."; return; }
  for (const p of all) {
    const row = el("div", {class: "prompt", tabindex: "0", role: "button", "data-id": p.id || ""},
      p.session_label ? el("span", {class: "tag"}, p.session_label) : "",
      el("div", {class: "body"}, el("div", {class: "title"}, p.title || "(no title)"), el("div", {class: "detail"}, p.detail || "")),
      el("span", {class: "muted"}, age(p.created_at)), el("span", {}, "Open →"));
    const open = () => openPending(p);
    row.addEventListener("click", open);
    row.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); open(); } });
    list.append(row);
  }
}
function openPending(p) {
  if (p.url) { window.open(p.url, "_blank", "noopener"); return; }
  if (bridgeMode) { openPrompt({prompt_id: p.prompt_id || p.id, kind: p.kind, title: p.title, detail: p.detail, peer_fp: p.peer_fp || selectedPeer}); return; }
  toast("Answer this prompt on the paired console.");
}

const ADMIN_LABELS = {"allow-once": "Approve", "deny-once": "Decline"};
function openPrompt(p) {
  shown = p;
  $("dlgKind").textContent = p.kind || "approval";
  $("dlgTitle").textContent = p.title || "Approval required";
  $("dlgDetail").textContent = p.detail || "";
  // A change to confirm is approved or declined: there is nothing to trust
  // or quarantine.
  const admin = p.kind === "admin";
  for (const b of $("promptDlg").querySelectorAll("button")) {
    b.disabled = false; b.dataset.label = b.dataset.label || b.textContent;
    b.hidden = admin && (b.dataset.policy === "trust" || b.dataset.policy === "quarantine");
    b.textContent = (admin && ADMIN_LABELS[b.dataset.policy]) || b.dataset.label;
  }
  if (!$("promptDlg").open) $("promptDlg").showModal();
}
async function resolve(policy, button) {
  const p = shown; if (!p) return;
  if (policy === "quarantine") {
    const hit = GUARDED.find((g) => String(p.detail || "").includes(g));
    if (hit) {
      if (!confirm("Quarantining " + hit + " can lock you out of this machine: sudo, shells and systemctl stop working, and recovery needs the hosting provider's rescue system. Consider \"Deny once\" instead. Continue?")) return;
      const typed = prompt("Type the path " + hit + " exactly to quarantine it:");
      if (typed !== hit) { toast("Cancelled — typed text did not match", true); return; }
    }
  }
  const tap = policy === "trust" || policy === "quarantine";
  if (tap) { for (const b of $("promptDlg").querySelectorAll("button")) b.disabled = true; button.textContent = "👆 Tap…"; }
  else $("promptDlg").close();
  try {
    const r = await fetch(api("prompts/resolve"), {method: "POST", headers: authHeaders({"Content-Type": "application/json"}),
      body: JSON.stringify({prompt_id: p.prompt_id, policy, peer_fp: p.peer_fp || ""})});
    if (!r.ok) { let m = "HTTP " + r.status; try { const j = await r.json(); if (j.message) m = j.message; } catch (e) {} throw new Error("Resolve rejected: " + m); }
    toast(p.kind === "admin" ? {"allow-once": "Approved", "deny-once": "Declined"}[policy]
      : {"trust": "Trusted", "quarantine": "Quarantined", "allow-once": "Allowed once", "deny-once": "Denied once"}[policy]);
  } catch (e) { fail(e); }
  if ($("promptDlg").open) $("promptDlg").close();
  pushed.delete(p.prompt_id);
  shown = null; loadPending();
}

async function loadHeader() {
  try {
    const [t, p, a] = await Promise.all([getJSON("trust"), getJSON("profiles"), getJSON("audit?limit=1").catch(() => null)]);
    const plural = (n, one, many) => n + " " + (n === 1 ? one : many);
    let text = plural(t.total || 0, "trusted path", "trusted paths") + " · " + plural((p.loaded || []).length, "profile", "profiles") + " loaded";
    if (a && a.degraded) text = "AUDIT LOG DEGRADED: " + a.degraded.unrecorded + " entries not recorded since " + utc(a.degraded.since) + " (" + a.degraded.error + (a.degraded.path ? "; log " + a.degraded.path + (a.degraded.filesystem ? ", on the file system at " + a.degraded.filesystem : "") : "") + "); approvals are refused · " + text;
    $("summary").textContent = text;
  } catch (e) { $("summary").textContent = ""; fail(e); }
}
async function loadTrust() {
  try {
    const [t, c] = await Promise.all([getJSON("trust"), getJSON("config").catch(() => null)]);
    const w = (c && c.resolved && c.resolved.Warnings) || [];
    const box = $("trustWarnings"); box.replaceChildren();
    if (w.length) { const d = el("div", {class: "warnings"}); for (const x of w) d.append(el("div", {}, x)); box.append(d); }
    const rows = $("trustRows"); rows.replaceChildren();
    for (const e of t.paths || []) {
      const tags = el("td", {}); for (const s of e.sources || []) tags.append(el("span", {class: s === "user-added" ? "tag user" : "tag"}, s));
      rows.append(el("tr", {}, el("td", {class: "mono"}, e.path), tags, el("td", {},
        el("button", {onclick: () => { if (confirm("Remove " + e.path + " from the trust list?")) change("DELETE", "trust", {path: e.path}).then(reloadAll, fail); }}, "Remove"), " ",
        el("button", {class: "danger", onclick: () => { if (confirm("Distrust " + e.path + "? This quarantines the path and removes it from the trust list (two key taps).")) change("POST", "quarantine-path", {path: e.path}).then(() => change("DELETE", "trust", {path: e.path})).then(reloadAll, fail); }}, "Distrust"))));
    }
    if (!(t.paths || []).length) rows.append(el("tr", {}, el("td", {colspan: "3", class: "muted"}, "No trusted paths.")));
  } catch (e) { fail(e); }
}
async function loadQuarantine() {
  getJSON("quarantine-paths").then((j) => {
    const rows = $("qpRows"); rows.replaceChildren();
    for (const e of j.paths || []) {
      rows.append(el("tr", {}, el("td", {class: "mono"}, e.path), el("td", {}, (e.sources || []).join(", ") || "(unknown)"), el("td", {},
        el("button", {onclick: () => change("POST", "trust", {path: e.path}).then(() => change("DELETE", "quarantine-path", {path: e.path})).then(reloadAll, fail)}, "Trust"), " ",
        el("button", {class: "danger", onclick: () => { if (confirm("Remove " + e.path + " from the quarantine list?")) change("DELETE", "quarantine-path", {path: e.path}).then(reloadAll, fail); }}, "Remove"))));
    }
    if (!(j.paths || []).length) rows.append(el("tr", {}, el("td", {colspan: "3", class: "muted"}, "No quarantine paths.")));
  }).catch((e) => { $("qpRows").replaceChildren(el("tr", {}, el("td", {colspan: "3", class: "muted"}, String(e && e.message || e)))); });
  try {
    const j = await getJSON("quarantine");
    const rows = $("qbRows"); rows.replaceChildren();
    for (const e of j.entries || []) {
      rows.append(el("tr", {}, el("td", {class: "mono"}, e.binary), el("td", {class: "mono"}, String(e.binary_hash || "").slice(0, 12)), el("td", {}, utc(e.quarantined_at)),
        el("td", {}, el("button", {onclick: () => { if (confirm("Un-quarantine " + e.binary + "?")) change("DELETE", "quarantine", {binary: e.binary}).then(reloadAll, fail); }}, "Un-quarantine"))));
    }
    if (!(j.entries || []).length) rows.append(el("tr", {}, el("td", {colspan: "4", class: "muted"}, "No quarantined binaries.")));
  } catch (e) { fail(e); }
}
async function loadAudit() {
  const kind = $("auditKind").value;
  let limit = parseInt($("auditLimit").value, 10); if (!(limit >= 1)) limit = 100; if (limit > 1000) limit = 1000;
  try {
    const j = await getJSON("audit?limit=" + limit + (kind ? "&kind=" + encodeURIComponent(kind) : ""));
    const rows = $("auditRows"); rows.replaceChildren();
    const list = (j.entries || []).slice().reverse();
    for (const e of list) {
      rows.append(el("tr", {class: String(e.kind || "").split(".")[0]}, el("td", {}, e.seq), el("td", {}, utc(e.at)), el("td", {}, e.kind),
        el("td", {}, e.session_label ? el("span", {class: "tag"}, e.session_label) : ""), el("td", {}, e.scope || ""), el("td", {class: "mono"}, e.target || ""), el("td", {}, e.reason || "")));
    }
    if (!list.length) rows.append(el("tr", {}, el("td", {colspan: "7", class: "muted"}, "No entries.")));
  } catch (e) { fail(e); }
}
async function loadProfiles() {
  try {
    const j = await getJSON("profiles");
    const loaded = new Set(j.loaded || []);
    const meta = {}; for (const m of j.all_meta || []) meta[m.name] = m.kind;
    const sel = $("profileSelect"); sel.replaceChildren();
    for (const n of j.all || []) if (!loaded.has(n)) sel.append(el("option", {value: n}, n + (meta[n] === "quarantine" ? " [quarantine]" : "")));
    const rows = $("profileRows"); rows.replaceChildren();
    for (const n of j.all || []) {
      const q = meta[n] === "quarantine";
      const actions = el("td", {}, el("button", {onclick: () => preview(n)}, "Preview"));
      if (loaded.has(n)) actions.append(" ", el("button", {class: "danger", onclick: () => { if (confirm("Remove profile " + n + "?")) change("DELETE", "profile", {name: n}).then(reloadAll, fail); }}, "Remove"));
      rows.append(el("tr", {}, el("td", {}, n), el("td", {}, el("span", {class: "tag"}, q ? "QUARANTINE" : "TRUST")), el("td", {}, loaded.has(n) ? "● loaded" : "○ available"), actions));
    }
  } catch (e) { fail(e); }
}
async function preview(name) {
  try {
    const j = await getJSON("profile/preview?name=" + encodeURIComponent(name));
    $("pvName").textContent = j.name;
    $("pvMeta").textContent = ({"trust": "TRUST", "quarantine": "QUARANTINE", "trust+quarantine": "TRUST + QUARANTINE"}[j.kind] || j.kind) + " · " + (j.paths || []).length + " entries";
    $("pvList").replaceChildren(...(j.paths || []).map((p) => el("li", {}, p)));
    $("previewDlg").showModal();
  } catch (e) { fail(e); }
}
async function loadConfig() {
  try {
    const j = await getJSON("config");
    $("cfgPath").textContent = j.path || "(none)";
    $("cfgText").textContent = JSON.stringify(j, null, 2);
  } catch (e) { fail(e); }
}
async function loadSessions() {
  const recent = $("recent").checked;
  try {
    const j = await getJSON("sessions" + (recent ? "?include_closed=true" : ""));
    const list = $("sessionList"); list.replaceChildren(); list.className = "";
    for (const s of j.sessions || []) {
      const closed = !!s.closed_at;
      const tl = el("div", {class: "muted"}, "loading…");
      const d = el("details", {class: "card"}, el("summary", {}, el("span", {class: "tag"}, s.label || "(no label)"), " session · " + (closed ? "closed" : "live") + " ",
        el("code", {}, s.id), " pid " + s.root_pid + " · " + age(closed ? s.closed_at : s.started_at)), tl);
      d.addEventListener("toggle", () => { if (d.open) timeline(s.id, tl); });
      list.append(d);
    }
    if (!(j.sessions || []).length) { list.className = "muted"; list.textContent = "No sessions."; }
  } catch (e) { $("sessionList").className = "muted"; $("sessionList").textContent = "The sessions provider is not available on this daemon."; }
}
async function timeline(id, box) {
  try {
    const j = await getJSON("audit?session_id=" + encodeURIComponent(id) + "&limit=200");
    box.replaceChildren(...(j.entries || []).map((e) => el("div", {}, el("b", {}, e.kind), " ", e.target || e.reason || "", " ", el("span", {class: "muted"}, age(e.at)))));
    if (!(j.entries || []).length) box.textContent = "No audit entries.";
  } catch (e) { box.textContent = String(e.message || e); }
}
async function probePeers() {
  try {
    const j = await getJSON("peers");
    const peers = (j && j.peers) || [];
    bridgeMode = true;
    // The bridge serves no audit export (the daemon's own page does).
    $("reportRow").hidden = true;
    if (peers.length < 2) return;
    const sel = $("peerSelect"); sel.replaceChildren();
    const fps = peers.map((p) => p.fingerprint || p.fp || "");
    if (selectedPeer && !fps.includes(selectedPeer)) { selectedPeer = ""; sessionStorage.removeItem("quorvance_selected_peer"); }
    for (const fp of fps) sel.append(el("option", {value: fp}, fp.slice(0, 16)));
    if (selectedPeer) sel.value = selectedPeer;
    sel.hidden = false;
  } catch (e) { /* the daemon serves no peer list */ }
}
// The report is fetched with the token header (a plain link carries none)
// and handed to the browser as a file.
const REPORT_FILES = {html: "quorvance-audit.html", csv: "quorvance-audit.csv", json: "quorvance-audit.ndjson"};
async function downloadReport(format) {
  try {
    const r = await fetch("/admin/api/audit/report?format=" + encodeURIComponent(format), {headers: authHeaders(), cache: "no-store"});
    if (r.status === 401) needToken();
    if (!r.ok) {
      let msg = "HTTP " + r.status;
      try { const j = await r.json(); if (j && j.error) msg = j.error; } catch (e) {}
      throw new Error(msg);
    }
    const url = URL.createObjectURL(await r.blob());
    const a = el("a", {href: url, download: REPORT_FILES[format]});
    document.body.append(a);
    a.click();
    a.remove();
    // The download has taken the data by the time this runs.
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  } catch (e) { fail(e); }
}
function reloadAll() { loadHeader(); loadTrust(); loadQuarantine(); loadAudit(); loadProfiles(); loadConfig(); loadPending(); loadSessions(); }
function onEvent(data) {
  let msg; try { msg = JSON.parse(data); } catch (e) { return; }
  if (msg.type === "pending_added" || msg.type === "pending_resolved") loadPending();
  else if (msg.type === "bridge_prompt" && msg.data) {
    const d = msg.data;
    if (d.prompt_id) {
      pushed.set(d.prompt_id, {id: d.prompt_id, prompt_id: d.prompt_id, kind: d.kind, title: d.title, detail: d.detail,
        session_label: d.session_label, peer_fp: d.peer_fp, created_at: new Date().toISOString()});
      renderInbox();
    }
    openPrompt(d);
  } else if (msg.type === "bridge_prompt_resolved" && msg.data) {
    const d = msg.data, was = pushed.get(d.prompt_id);
    pushed.delete(d.prompt_id);
    if (shown && shown.prompt_id === d.prompt_id) { shown = null; if ($("promptDlg").open) $("promptDlg").close(); }
    if (d.policy === "expired" && was) toast("No answer in time: " + (was.title || "prompt") + " was refused", true);
    renderInbox();
  }
}
// The event stream read with fetch, which sends the token header (an
// EventSource cannot); reconnects after 5 s like one.
async function openStream() {
  for (;;) {
    try {
      const r = await fetch("/admin/api/events", {headers: authHeaders(), cache: "no-store"});
      if (r.status === 401) { needToken(); return; }
      if (!r.ok || !r.body) throw new Error("HTTP " + r.status);
      const reader = r.body.getReader();
      const dec = new TextDecoder();
      let buf = "";
      for (;;) {
        const {value, done} = await reader.read();
        if (done) break;
        buf += dec.decode(value, {stream: true});
        let at;
        while ((at = buf.indexOf("\n\n")) >= 0) {
          const block = buf.slice(0, at);
          buf = buf.slice(at + 2);
          const data = block.split("\n").filter((l) => l.startsWith("data:")).map((l) => l.slice(5).replace(/^ /, "")).join("\n");
          if (data) onEvent(data);
        }
      }
    } catch (e) { /* reconnect below */ }
    await new Promise((res) => setTimeout(res, 5000));
  }
}

for (const b of document.querySelectorAll("nav button")) b.addEventListener("click", () => selectTab(b.dataset.tab));
$("menuBtn").addEventListener("click", () => $("nav").classList.toggle("open"));
$("inboxBtn").addEventListener("click", () => selectTab("inbox"));
$("recent").addEventListener("change", loadSessions);
$("auditRefresh").addEventListener("click", loadAudit);
$("auditKind").addEventListener("change", loadAudit);
for (const b of document.querySelectorAll("button[data-format]")) b.addEventListener("click", () => downloadReport(b.dataset.format));
$("pvClose").addEventListener("click", () => $("previewDlg").close());
// A change waits for its confirmation, whose prompt is in the inbox.
const WAITING = "Waiting for the confirmation: its prompt is in the inbox.";
$("trustAdd").addEventListener("click", () => {
  const v = $("trustInput").value.trim();
  if (!v) { toast("Path is empty", true); return; }
  toast(WAITING);
  change("POST", "trust", {path: v}).then(() => { $("trustInput").value = ""; reloadAll(); }, fail);
});
$("qpAdd").addEventListener("click", () => {
  const v = $("qpInput").value.trim();
  if (!v || !v.startsWith("/")) { toast("Path must be absolute", true); return; }
  toast(WAITING);
  change("POST", "quarantine-path", {path: v}).then(reloadAll, fail);
});
$("profileLoad").addEventListener("click", () => { const n = $("profileSelect").value; if (n) change("POST", "profile", {name: n}).then(reloadAll, fail); });
$("cfgReload").addEventListener("click", () => change("POST", "reload", {}).then((j) => { toast(j && j.message || "Reloaded"); reloadAll(); }, fail));
$("peerSelect").addEventListener("change", () => { selectedPeer = $("peerSelect").value; sessionStorage.setItem("quorvance_selected_peer", selectedPeer); reloadAll(); });
for (const b of $("promptDlg").querySelectorAll("button")) b.addEventListener("click", () => resolve(b.dataset.policy, b));

selectTab(localStorage.getItem("admin.activeTab") || "inbox");
favicon(0);
openStream();
probePeers();
reloadAll();
setInterval(loadPending, 30000);
</script>
</body>
</html>
)QVPAGE";

}  // namespace

// The view points into a string literal, which lives as long as the program, so callers may keep
// it and nothing is copied. The text is the same for each request: no token, peer or other state
// is filled in here, and the script fetches these in the browser. It starts directly with the
// doctype, as a line break after the opening delimiter would become part of the page, and ends
// with a line feed. The page declares UTF-8 and contains characters outside ASCII, so this source
// must stay in that encoding.
std::string_view PageHTML() { return kPage; }

}  // namespace quorvance::admin
