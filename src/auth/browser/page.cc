/*
 * Builds the browser page on which a user answers an approval request or registers a passkey,
 * along with the content security policy that fits it. RenderPage fills a fixed HTML template,
 * escaping the request's fields according to where they land: as JSON inside a script element or
 * as HTML text. The template's own script then reads that JSON, draws the buttons and carries out
 * the WebAuthn exchange with the server. No state is kept between calls, but page and policy must
 * be made with the same nonce, or the browser refuses the page's inline style and script.
 */
#include "auth/browser/page.h"

#include "base/jsonlib.h"

namespace quorvance::auth::browser {

namespace {

constexpr std::string_view kPage = R"qvpage(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quorvance Approval</title>
<style nonce="{{NONCE}}">
body { font-family: system-ui, sans-serif; max-width: 40rem; margin: 2rem auto; padding: 0 1rem; color: #222; }
#title { font-weight: bold; font-size: 1.2rem; }
#detail { white-space: pre-wrap; background: #f4f4f4; padding: .75rem; border-radius: 4px; }
button { font-size: 1rem; padding: .5rem 1rem; margin: .25rem .25rem .25rem 0; cursor: pointer; }
button.danger { background: #b3261e; color: #fff; border: 1px solid #8c1d18; }
.group { margin-top: 1rem; }
.refuse { margin-top: 1.5rem; border-top: 1px solid #ddd; padding-top: 1rem; }
.note { color: #555; font-size: .9rem; }
#status { margin-top: 1rem; min-height: 1.5rem; }
#status.ok { color: #1e7d32; }
#status.err { color: #b3261e; }
#code { margin-top: 1rem; font-size: 1.1rem; }
#code b { font-family: ui-monospace, monospace; font-size: 1.4rem; letter-spacing: .1em; }
</style>
</head>
<body>
<div id="title">{{TITLE}}</div>
<div id="detail">{{DETAIL}}</div>
<div id="code"></div>
<div id="buttons"></div>
<div id="status" role="status"></div>
<script type="application/json" id="qv-data">{{DATA}}</script>
<script nonce="{{NONCE}}">
"use strict";
(function () {
  const P = JSON.parse(document.getElementById("qv-data").textContent);
  const buttonsEl = document.getElementById("buttons");
  const statusEl = document.getElementById("status");
  const all = [];

  function b64uToBuf(s) {
    s = s.replace(/-/g, "+").replace(/_/g, "/");
    while (s.length % 4) s += "=";
    const bin = atob(s);
    const u = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) u[i] = bin.charCodeAt(i);
    return u.buffer;
  }
  function bufToB64u(b) {
    const u = new Uint8Array(b instanceof ArrayBuffer ? b : b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength));
    let s = "";
    for (let i = 0; i < u.length; i++) s += String.fromCharCode(u[i]);
    return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }
  function toBuf(v) { return typeof v === "string" ? b64uToBuf(v) : v; }

  function setStatus(text, cls) {
    statusEl.textContent = text;
    statusEl.className = cls || "";
  }
  function enable(on) { all.forEach(function (b) { b.disabled = !on; }); }

  function successText(word) {
    if (P.kind === "register") return "Passkey created. It is stored once you confirm on your terminal that it shows the code " + P.code + ". You can close this tab.";
    if (word === "always") return "Approved + added to trust list. You can close this tab.";
    if (P.mode === "unseal") return word === "deny" ? "Cancelled: the daemon does not start. You can close this tab." : "Unsealed. You can close this tab.";
    if (word === "deny") return P.mode === "admin" ? "Cancelled. You can close this tab." : "Denied. You can close this tab.";
    if (word === "block") return "Blocked. Agent SIGKILL'd, binary blocked for the rest of the session. You can close this tab.";
    if (word === "quarantine") return "Quarantined. Agent SIGKILL'd, binary persistently quarantined (survives restart). You can close this tab.";
    return "Approved. You can close this tab.";
  }

  async function run(word) {
    enable(false);
    setStatus("Waiting for authenticator\u2026");
    try {
      const begin = await fetch("/auth/" + P.id + "/begin", { method: "POST", headers: { "X-Quorvance-Page": P.key } });
      if (!begin.ok) throw new Error("begin failed: " + begin.status);
      const opts = (await begin.json()).publicKey;
      opts.challenge = toBuf(opts.challenge);
      let body;
      if (P.kind === "register") {
        opts.user.id = toBuf(opts.user.id);
        (opts.excludeCredentials || []).forEach(function (c) { c.id = toBuf(c.id); });
        const cred = await navigator.credentials.create({ publicKey: opts });
        const ext = cred.getClientExtensionResults() || {};
        console.log("[quorvance] registration extension results:", JSON.stringify(Object.keys(ext)));
        body = {
          id: cred.id, rawId: bufToB64u(cred.rawId), type: cred.type,
          authenticatorAttachment: cred.authenticatorAttachment || undefined,
          response: {
            attestationObject: bufToB64u(cred.response.attestationObject),
            clientDataJSON: bufToB64u(cred.response.clientDataJSON),
            transports: cred.response.getTransports ? cred.response.getTransports() : []
          },
          clientExtensionResults: ext,
          policy: word
        };
      } else {
        (opts.allowCredentials || []).forEach(function (c) { c.id = toBuf(c.id); });
        const ex = opts.extensions || {};
        if (ex.hmacGetSecret && ex.hmacGetSecret.salt1 !== undefined) ex.hmacGetSecret.salt1 = toBuf(ex.hmacGetSecret.salt1);
        if (ex.prf && ex.prf.eval && ex.prf.eval.first !== undefined) ex.prf.eval.first = toBuf(ex.prf.eval.first);
        const a = await navigator.credentials.get({ publicKey: opts });
        const ext = a.getClientExtensionResults() || {};
        let secret = "", source = "";
        if (ext.hmacGetSecret && ext.hmacGetSecret.output1) {
          secret = bufToB64u(ext.hmacGetSecret.output1); source = "hmacGetSecret";
        } else if (ext.prf && ext.prf.results && ext.prf.results.first) {
          secret = bufToB64u(ext.prf.results.first); source = "prf";
        }
        console.log("[quorvance] assertion extension results:", JSON.stringify(Object.keys(ext)), "secret from:", source || "none");
        body = {
          id: a.id, rawId: bufToB64u(a.rawId), type: a.type,
          response: {
            clientDataJSON: bufToB64u(a.response.clientDataJSON),
            authenticatorData: bufToB64u(a.response.authenticatorData),
            signature: bufToB64u(a.response.signature),
            userHandle: a.response.userHandle ? bufToB64u(a.response.userHandle) : null
          },
          clientExtensionResults: ext,
          policy: word,
          hmac_secret: secret,
          hmac_source: source,
          hmac_debug: JSON.stringify(Object.keys(ext))
        };
      }
      const fin = await fetch("/auth/" + P.id + "/finish", {
        method: "POST", headers: { "Content-Type": "application/json", "X-Quorvance-Page": P.key }, body: JSON.stringify(body)
      });
      if (!fin.ok) throw new Error("finish failed: " + fin.status + " " + (await fin.text()));
      setStatus(successText(word), "ok");
      setTimeout(function () { window.close(); }, 1500);
    } catch (e) {
      setStatus("Failed: " + (e && e.message ? e.message : String(e)), "err");
      enable(true);
    }
  }

  function button(label, word, danger, parent) {
    const b = document.createElement("button");
    b.textContent = label;
    b.dataset.word = word || "once";
    if (danger) b.className = "danger";
    b.addEventListener("click", function () { run(b.dataset.word); });
    all.push(b);
    parent.appendChild(b);
    return b;
  }
  function note(text, parent) {
    const p = document.createElement("p");
    p.className = "note";
    p.textContent = text;
    parent.appendChild(p);
  }
  function group(cls) {
    const d = document.createElement("div");
    d.className = cls;
    buttonsEl.appendChild(d);
    return d;
  }

  if (P.kind === "register") {
    if (P.code) {
      const c = document.getElementById("code");
      c.append("Code: ");
      const b = document.createElement("b");
      b.textContent = P.code;
      c.append(b);
      c.append(" \u2014 your terminal shows the same code. Register only if they match; the terminal asks you before the passkey is stored.");
    }
    button("Register passkey", "once", false, group("group"));
  } else if (P.mode === "unseal") {
    const g = group("group");
    button("Unseal", "once", false, g);
    button("Cancel", "deny", false, g);
    note("Unsealing opens this host's sealed configuration with your passkey so the daemon can start; cancelling stops the start.", g);
  } else if (P.mode === "admin") {
    const g = group("group");
    button("Confirm with passkey", "once", false, g);
    button("Cancel", "deny", false, g);
    note("Confirming authorises this admin change with your passkey; cancelling aborts it with nothing applied.", g);
  } else {
    const g = group("group");
    button("Approve once", "once", false, g);
    button("Approve & always trust", "always", false, g);
    note("Approve once lets this action through. A program started under quorvance run then stays approved for the rest of that run; the next run asks again. Always trust also adds it to the persistent trust list, so it never asks again on this host, across restarts.", g);
    const r = group("refuse");
    button("Deny", "deny", true, r);
    button("Block agent", "block", true, r);
    button("Quarantine agent", "quarantine", true, r);
    note("Deny refuses this attempt; later attempts still ask. Block also kills the calling process and refuses the program for the rest of the broker's run, in memory only. Quarantine is the same but persistent, on disk and in the kernel map, surviving restarts; lifting it needs a passkey on the admin page.", r);
  }
})();
</script>
</body>
</html>
)qvpage";


// JSON inside a script element: nothing in it may end the element or open
// markup, so '<', '>' and '&' are written as escapes.
std::string scriptJSON(const nlohmann::json& j) {
  // The replace handler turns invalid UTF-8 into U+FFFD. The default handler would throw, and one
  // bad byte in a field would then cost the whole page.
  std::string raw = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

// Returns the complete page for one request. The title and detail are shown as text, while id,
// kind, mode, key and code reach the page's script as data. The nonce is inserted as it is into
// two quoted attributes, so it must hold only characters that need no escaping there, and it must
// be the one given to PagePolicy for the same response.
std::string RenderPage(const PageInputs& in) {
  // The script puts id into the /auth/ paths of both requests without encoding it and sends key
  // back in the X-Quorvance-Page header. It tests kind first: "register" creates a passkey,
  // whatever the mode. For other kinds, mode "unseal" or "admin" gives a confirm and cancel pair,
  // and any other value falls through to the full approval set with trust, block and quarantine.
  nlohmann::json data = {{"id", in.id}, {"kind", in.kind}, {"mode", in.mode}, {"key", in.key}};
  // Left out when empty, so that P.code is undefined in the script and a registration page skips
  // the text asking the user to compare codes.
  if (!in.code.empty()) data["code"] = in.code;
  // DATA cannot go through HTMLEscape: browsers do not decode entities inside a script element, so
  // JSON.parse would see &quot; literally and fail. No name is a prefix of another, so the order
  // of the entries does not matter.
  const std::pair<std::string_view, std::string> values[] = {{"{{DATA}}", scriptJSON(data)},
                                                             {"{{NONCE}}", in.nonce},
                                                             {"{{TITLE}}", HTMLEscape(in.title)},
                                                             {"{{DETAIL}}", HTMLEscape(in.detail)}};
  // One pass over the template, so no input can expand into a placeholder.
  std::string out;
  std::string_view rest = kPage;
  // With the title "{{DATA}}", for example, that text goes to out and the search resumes in the
  // template after {{TITLE}}. HTMLEscape leaves braces alone, so rescanning out would replace the
  // title with the JSON. A placeholder used twice, as {{NONCE}} is, is simply found twice.
  for (size_t at = rest.find("{{"); at != std::string_view::npos; at = rest.find("{{")) {
    out.append(rest.substr(0, at));
    rest.remove_prefix(at);
    bool hit = false;
    for (auto& [name, v] : values) {
      if (rest.starts_with(name)) {
        out += v;
        rest.remove_prefix(name.size());
        hit = true;
        break;
      }
    }
    // Unknown braces are copied and stepped over; without that step, find would return the same
    // position forever. Both go at once, so a placeholder must not directly follow another brace:
    // in "{{{DATA}}" the first two are copied, and the remaining "{DATA}}" no longer matches.
    if (!hit) {
      out += "{{";
      rest.remove_prefix(2);
    }
  }
  out.append(rest);
  return out;
}

// Starts from nothing allowed and opens only what the page uses; connect-src 'self' is there for
// the script's begin and finish requests. Inline event and style attributes cannot carry a nonce
// and would be blocked, which is why the template uses addEventListener and classes. The JSON
// block needs no nonce, since a script element of type application/json is not executed. An image
// or font added to the page would need its own directive here.
std::string PagePolicy(const std::string& nonce) {
  return "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
         "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// Escapes text for HTML content and for attribute values in either kind of quote. Each input
// character is looked at once, so the ampersands written here are not escaped again: "a<b & c"
// becomes "a&lt;b &amp; c". Line breaks pass through, and the pre-wrap style of the page's detail
// box displays them.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorvance::auth::browser
