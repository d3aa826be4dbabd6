#!/usr/bin/python3
"""A release repository for the self-update tests.

  release_server.py serve ROOT PORTFILE LOGFILE
      Makes a certificate with openssl (ROOT/cert.pem) and serves over TLS on
      a free loopback port, written to PORTFILE once listening:
        /api/releases?...    ROOT/releases.json
        /dl/<path>           ROOT/dl/<path>
      ROOT/specials.json may map a request path to {"redirect": url},
      {"claim_length": n} (that Content-Length, then a few bytes).
      Every request path is appended to LOGFILE.
  release_server.py pub SEEDHEX           base64 Ed25519 public key
  release_server.py sign SEEDHEX FILE     base64 Ed25519 signature of FILE
  release_server.py zeros OUT NAME=BYTES...
      Writes OUT, a gzip tar of regular files of zeros, quickly at any size.
"""

import base64
import http.server
import json
import os
import ssl
import subprocess
import sys
import tarfile
import zlib

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def key(seed_hex):
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def serve(root, port_file, log_file):
    cert, pkey = os.path.join(root, "cert.pem"), os.path.join(root, "key.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", pkey, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            with open(log_file, "a") as f:
                f.write(self.path + "\n")
            specials = {}
            try:
                with open(os.path.join(root, "specials.json")) as f:
                    specials = json.load(f)
            except FileNotFoundError:
                pass
            path = self.path.split("?", 1)[0]
            s = specials.get(path)
            if s and "redirect" in s:
                self.send_response(302)
                self.send_header("Location", s["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if s and "claim_length" in s:
                self.send_response(200)
                self.send_header("Content-Length", str(s["claim_length"]))
                self.end_headers()
                self.wfile.write(b"\0" * 1024)
                self.close_connection = True
                return
            if path.startswith("/api/releases"):
                file = os.path.join(root, "releases.json")
            elif path.startswith("/dl/") and ".." not in path:
                file = os.path.join(root, "dl", path[len("/dl/"):])
            else:
                file = None
            if not file or not os.path.isfile(file):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            with open(file, "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, pkey)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(port_file + ".tmp", port_file)
    srv.serve_forever()


def zeros(out, entries):
    # After a full flush the compressor starts afresh, so a megabyte of zeros
    # compresses to the same bytes each time: it is compressed once and its
    # output repeated, and a gigabyte costs a CRC, not a compression.
    block = bytes(1 << 20)
    first = zlib.compressobj(1, zlib.DEFLATED, -15)
    chunk = first.compress(block) + first.flush(zlib.Z_FULL_FLUSH)
    co = zlib.compressobj(1, zlib.DEFLATED, -15)
    parts, crc, size = [b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"], 0, 0

    def data(b):
        nonlocal crc, size
        parts.append(co.compress(b))
        crc, size = zlib.crc32(b, crc), size + len(b)

    def zero_run(n):
        nonlocal crc, size
        if n >= len(block):
            parts.append(co.flush(zlib.Z_FULL_FLUSH))
            for _ in range(n // len(block)):
                parts.append(chunk)
                crc = zlib.crc32(block, crc)
            size += n // len(block) * len(block)
        data(bytes(n % len(block)))

    for e in entries:
        name, n = e.rsplit("=", 1)
        info = tarfile.TarInfo(name)
        info.size, info.mode = int(n), 0o755
        data(info.tobuf(format=tarfile.GNU_FORMAT))
        zero_run(-info.size % 512 + info.size)
    zero_run(1024)
    parts.append(co.flush())
    parts.append((crc & 0xFFFFFFFF).to_bytes(4, "little") + (size & 0xFFFFFFFF).to_bytes(4, "little"))
    with open(out, "wb") as f:
        f.write(b"".join(parts))


def main():
    cmd = sys.argv[1]
    if cmd == "serve":
        serve(*sys.argv[2:5])
    elif cmd == "pub":
        pub = key(sys.argv[2]).public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        print(base64.b64encode(pub).decode())
    elif cmd == "sign":
        with open(sys.argv[3], "rb") as f:
            print(base64.b64encode(key(sys.argv[2]).sign(f.read())).decode())
    elif cmd == "zeros":
        zeros(sys.argv[2], sys.argv[3:])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
