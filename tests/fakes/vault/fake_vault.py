#!/usr/bin/env python3
# A stand-in for the organisation's password vault, written from the vault
# client's description of the exchanges and the vault side of its crypto
# alone (no vault server of that protocol can be installed here): HTTPS
# under a CA made for this run, the prelogin, token, sync, collections and
# cipher endpoints, and switches that make it misbehave on purpose.
#
#   fake_vault.py --config accounts.json --ca-out ca.pem --ready port-file
#
# accounts.json: {"accounts": [{"email", "password", "iterations", "orgs":
# [ids], "noPrivateKey"}], "orgs": [{"id", "collections": [names], "items":
# [[name, value], ...]}]}. The test drives it further over HTTPS:
# POST /_control {"switches": {...}, "stock": {"org", "name", "value"},
# "foreign": {"org", "name"}} and GET /_state (logins, requests, items).
import argparse
import base64
import datetime
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, padding as sympad, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.x509.oid import NameOID


def b64(b):
    return base64.b64encode(b).decode()


def hkdf_expand(prk, info, n=32):
    out, t, i = b"", b"", 1
    while len(out) < n:
        t = hmac.new(prk, t + info + bytes([i]), hashlib.sha256).digest()
        out += t
        i += 1
    return out[:n]


def enc(plain, key64, tamper=False):
    ek, mk = key64[:32], key64[32:]
    iv = os.urandom(16)
    p = sympad.PKCS7(128).padder()
    data = p.update(plain) + p.finalize()
    e = Cipher(algorithms.AES(ek), modes.CBC(iv)).encryptor()
    ct = e.update(data) + e.finalize()
    mac = hmac.new(mk, iv + ct, hashlib.sha256).digest()
    if tamper:
        mac = bytes([mac[0] ^ 1]) + mac[1:]
    return "2." + b64(iv) + "|" + b64(ct) + "|" + b64(mac)


def dec(s, key64):
    ek, mk = key64[:32], key64[32:]
    iv, ct, mac = [base64.b64decode(x) for x in s[2:].split("|")]
    if not hmac.compare_digest(hmac.new(mk, iv + ct, hashlib.sha256).digest(), mac):
        raise ValueError("mac")
    d = Cipher(algorithms.AES(ek), modes.CBC(iv)).decryptor()
    data = d.update(ct) + d.finalize()
    u = sympad.PKCS7(128).unpadder()
    return u.update(data) + u.finalize()


def make_certs(ca_out):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake vault test CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1)).not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    d = os.path.dirname(os.path.abspath(ca_out))
    with open(ca_out, "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    cert_path = os.path.join(d, "fake-vault-cert.pem")
    key_path = os.path.join(d, "fake-vault-key.pem")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class Vault:
    def __init__(self, cfg):
        self.lock = threading.Lock()
        self.logins = 0
        self.requests = []
        self.switches = {}
        self.tokens = {}
        self.orgs = {}
        for o in cfg.get("orgs", []):
            org = {"id": o["id"], "key": os.urandom(64), "ciphers": [], "collections": []}
            for name in o.get("collections", []):
                org["collections"].append({"Id": str(uuid.uuid4()), "name": name})
            self.orgs[o["id"]] = org
            for name, value in o.get("items", []):
                self.stock(o["id"], name, value)
        self.accounts = {}
        self.key_lock = threading.Lock()
        for a in cfg["accounts"]:
            email = a["email"].strip().lower()
            self.accounts[email] = {
                "email": email, "password": a["password"], "iterations": a.get("iterations", 600000),
                "user_key": os.urandom(64), "orgs": a.get("orgs", []), "noPrivateKey": a.get("noPrivateKey", False),
            }

    def keyed(self, acc):
        """The account with its keys, made at its first login: a test that
        never logs in as an account pays nothing for its key derivation and
        RSA key."""
        with self.key_lock:
            if "hash" not in acc:
                master = hashlib.pbkdf2_hmac("sha256", acc["password"].encode(), acc["email"].encode(),
                                             acc["iterations"])
                rsa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
                acc["stretched"] = hkdf_expand(master, b"enc") + hkdf_expand(master, b"mac")
                acc["rsa"] = rsa_key
                acc["der"] = rsa_key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                   serialization.NoEncryption())
                acc["hash"] = b64(hashlib.pbkdf2_hmac("sha256", master, acc["password"].encode(), 1))
        return acc

    def stock(self, org_id, name, value, key=None):
        org = self.orgs[org_id]
        k = key or org["key"]
        org["ciphers"].append({"Id": str(uuid.uuid4()), "Name": enc(name.encode(), k),
                               "Notes": enc(value.encode(), k), "OrganizationId": org_id})

    def items(self):
        out = {}
        for oid, org in self.orgs.items():
            rows = []
            for c in org["ciphers"]:
                try:
                    rows.append([dec(c["Name"], org["key"]).decode(), dec(c["Notes"], org["key"]).decode()])
                except Exception:
                    rows.append(["<foreign>", ""])
            out[oid] = rows
        return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out in two writes; without this each reply waits
    # for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    vault = None

    def log_message(self, *a):
        pass

    def send(self, status, body, ctype="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def account(self):
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            return None
        return self.vault.tokens.get(auth[7:])

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def route(self, method):
        v = self.vault
        raw = self.body()
        path = self.path
        if path == "/_state":
            with v.lock:
                return self.send(200, {"logins": v.logins, "requests": v.requests, "items": v.items()})
        if path == "/_control":
            req = json.loads(raw)
            with v.lock:
                v.switches.update(req.get("switches", {}))
                if "stock" in req:
                    s = req["stock"]
                    v.stock(s["org"], s["name"], s["value"])
                if "foreign" in req:
                    s = req["foreign"]
                    v.stock(s["org"], s["name"], "x", key=os.urandom(64))
            return self.send(200, {"ok": True})
        with v.lock:
            sw = dict(v.switches)
            try:
                parsed = json.loads(raw) if raw and not path.startswith("/identity/connect") else None
            except Exception:
                parsed = None
            v.requests.append([method, path, parsed])
        stall = sw.get("stall", "")
        if stall and stall in path:
            time.sleep(30)
            return self.send(500, {"error": "stalled"})
        if method == "POST" and path == "/identity/accounts/prelogin":
            if sw.get("prelogin404"):
                return self.send(404, "not found", "text/plain")
            email = json.loads(raw).get("email", "")
            acc = v.accounts.get(email)
            it = acc["iterations"] if acc else 600000
            if sw.get("iterations") is not None:
                it = sw["iterations"]
            return self.send(200, {"kdf": 1 if sw.get("kdf1") else 0, "kdfIterations": it})
        if method == "POST" and path == "/identity/connect/token":
            form = urllib.parse.parse_qs(raw.decode())
            with v.lock:
                v.logins += 1
            if sw.get("emptyToken"):
                return self.send(200, b"")
            acc = v.accounts.get(form.get("username", [""])[0])
            if acc:
                v.keyed(acc)
            if (not acc or form.get("password", [""])[0] != acc["hash"] or form.get("grant_type") != ["password"]
                    or form.get("deviceIdentifier") != ["quorvance-vaultclient"]):
                return self.send(400, {"error": "invalid_grant",
                                       "error_description": "Username or password is incorrect. Try again"})
            if sw.get("badTypes"):
                return self.send(200, {"access_token": 5})
            token = secrets.token_hex(16)
            with v.lock:
                v.tokens[token] = acc
            reply = {"access_token": token, "token_type": "Bearer",
                     "Key": enc(acc["user_key"][:32] if sw.get("shortKey") else acc["user_key"], acc["stretched"],
                                tamper=bool(sw.get("tamperMac")))}
            if not acc["noPrivateKey"]:
                reply["PrivateKey"] = enc(acc["der"], acc["user_key"])
            return self.send(200, reply)
        acc = self.account()
        if acc is None:
            return self.send(401, {"message": "unauthorized"})
        if method == "GET" and path == "/api/sync":
            orgs, cols, ciphers = [], [], []
            for oid in acc["orgs"]:
                org = v.orgs[oid]
                wrapped = acc["rsa"].public_key().encrypt(
                    org["key"], padding.OAEP(mgf=padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
                orgs.append({"Id": oid, "Key": "4." + b64(wrapped)})
                for c in org["collections"]:
                    cols.append({"Id": c["Id"], "OrganizationId": oid})
                ciphers.extend(org["ciphers"])
            reply = {"Profile": {"Organizations": orgs}, "Collections": cols, "Ciphers": ciphers}
            if sw.get("bigSync"):
                reply["Padding"] = "x" * (2 << 20)
            return self.send(200, reply)
        if method == "GET" and path.startswith("/api/organizations/") and path.endswith("/collections"):
            oid = path.split("/")[3]
            org = v.orgs.get(oid)
            if not org:
                return self.send(404, {"message": "no org"})
            return self.send(200, {"Data": [{"Id": c["Id"], "Name": enc(c["name"].encode(), org["key"])}
                                            for c in org["collections"]]})
        if method == "PUT" and path.startswith("/api/ciphers/"):
            cid = path[len("/api/ciphers/"):]
            item = json.loads(raw)
            with v.lock:
                for org in v.orgs.values():
                    for c in org["ciphers"]:
                        if c["Id"] == cid:
                            c["Name"], c["Notes"] = item["name"], item["notes"]
                            if sw.get("verifyMismatch"):
                                c["Notes"] = enc(b"something else", org["key"])
                            return self.send(200, {"Id": cid})
            return self.send(404, {"message": "no cipher"})
        if method == "POST" and path == "/api/ciphers/create":
            req = json.loads(raw)
            item = req["cipher"]
            oid = item["organizationId"]
            with v.lock:
                org = v.orgs[oid]
                if sw.get("dropWrites"):
                    return self.send(200, {})
                notes = item["notes"]
                if sw.get("verifyMismatch"):
                    notes = enc(b"something else", org["key"])
                org["ciphers"].append({"Id": str(uuid.uuid4()), "Name": item["name"], "Notes": notes,
                                       "OrganizationId": oid, "CollectionIds": req.get("collectionIds")})
            return self.send(200, {})
        return self.send(404, {"message": "unknown route"})


def main():
    # Dies with the test that started it, even when the test crashes.
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, 9)  # PR_SET_PDEATHSIG, SIGKILL
    ap = argparse.ArgumentParser()
    ap.add_argument("--config", required=True)
    ap.add_argument("--ca-out", required=True)
    ap.add_argument("--ready", required=True)
    args = ap.parse_args()
    with open(args.config) as f:
        cfg = json.load(f)
    cert, key = make_certs(args.ca_out)
    Handler.vault = Vault(cfg)
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    # The handshake runs on the handler thread: a silent client holds up no other.
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    tmp = args.ready + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, args.ready)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
