#!/usr/bin/env python3
"""Writes the IK handshake vectors that the C++ channel is checked against.

This is a second, independent implementation of the handshake (Python's
hashlib/hmac and the `cryptography` package, nothing shared with the C++ code).
Run with --check to compare against the stored file instead of printing.
"""
import hashlib
import hmac
import json
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

PROTOCOL = b"Noise_IK_25519_ChaChaPoly_BLAKE2s"
HASHLEN = 32
RAW = serialization.Encoding.Raw


def pub(priv):
    return X25519PrivateKey.from_private_bytes(priv).public_key().public_bytes(RAW, serialization.PublicFormat.Raw)


def dh(priv, pubkey):
    return X25519PrivateKey.from_private_bytes(priv).exchange(X25519PublicKey.from_public_bytes(pubkey))


def h(data):
    return hashlib.blake2s(data).digest()


def hkdf(ck, ikm, n):
    temp = hmac.new(ck, ikm, hashlib.blake2s).digest()
    out1 = hmac.new(temp, b"\x01", hashlib.blake2s).digest()
    out2 = hmac.new(temp, out1 + b"\x02", hashlib.blake2s).digest()
    if n == 2:
        return out1, out2
    return out1, out2, hmac.new(temp, out2 + b"\x03", hashlib.blake2s).digest()


class Cipher:
    def __init__(self, k=None):
        self.k, self.n = k, 0

    def nonce(self):
        return b"\x00" * 4 + struct.pack("<Q", self.n)

    def enc(self, ad, pt):
        if self.k is None:
            return pt
        ct = ChaCha20Poly1305(self.k).encrypt(self.nonce(), pt, ad)
        self.n += 1
        return ct

    def dec(self, ad, ct):
        if self.k is None:
            return ct
        pt = ChaCha20Poly1305(self.k).decrypt(self.nonce(), ct, ad)
        self.n += 1
        return pt


class Sym:
    def __init__(self, prologue):
        self.h = PROTOCOL + b"\x00" * (HASHLEN - len(PROTOCOL)) if len(PROTOCOL) <= HASHLEN else h(PROTOCOL)
        self.ck = self.h
        self.c = Cipher()
        self.mix_hash(prologue)

    def mix_hash(self, data):
        self.h = h(self.h + data)

    def mix_key(self, ikm):
        self.ck, k = hkdf(self.ck, ikm, 2)
        self.c = Cipher(k)

    def enc_hash(self, pt):
        ct = self.c.enc(self.h, pt)
        self.mix_hash(ct)
        return ct

    def dec_hash(self, ct):
        pt = self.c.dec(self.h, ct)
        self.mix_hash(ct)
        return pt

    def split(self):
        k1, k2 = hkdf(self.ck, b"", 2)
        return Cipher(k1), Cipher(k2)


def run(v):
    i = Sym(bytes.fromhex(v["init_prologue"]))
    r = Sym(bytes.fromhex(v["resp_prologue"]))
    i_s, i_e = bytes.fromhex(v["init_static"]), bytes.fromhex(v["init_ephemeral"])
    r_s, r_e = bytes.fromhex(v["resp_static"]), bytes.fromhex(v["resp_ephemeral"])
    rs = bytes.fromhex(v["init_remote_static"])
    # <- s
    i.mix_hash(rs)
    r.mix_hash(pub(r_s))
    payloads = v["payloads"]
    msgs = []
    # -> e, es, s, ss
    p0 = bytes.fromhex(payloads[0])
    m = pub(i_e)
    i.mix_hash(m)
    i.mix_key(dh(i_e, rs))
    m += i.enc_hash(pub(i_s))
    i.mix_key(dh(i_s, rs))
    m += i.enc_hash(p0)
    msgs.append({"payload": payloads[0], "ciphertext": m.hex()})
    # responder reads it
    re = m[:32]
    r.mix_hash(re)
    r.mix_key(dh(r_s, re))
    ris = r.dec_hash(m[32:80])
    r.mix_key(dh(r_s, ris))
    assert r.dec_hash(m[80:]) == p0
    # <- e, ee, se
    p1 = bytes.fromhex(payloads[1])
    m = pub(r_e)
    r.mix_hash(m)
    r.mix_key(dh(r_e, re))
    r.mix_key(dh(r_e, ris))
    m += r.enc_hash(p1)
    msgs.append({"payload": payloads[1], "ciphertext": m.hex()})
    # initiator reads it
    ie = m[:32]
    i.mix_hash(ie)
    i.mix_key(dh(i_e, ie))
    i.mix_key(dh(i_s, ie))
    assert i.dec_hash(m[32:]) == p1
    assert i.h == r.h
    i1, i2 = i.split()
    r1, r2 = r.split()
    # transport messages alternate directions, initiator first
    for n, p in enumerate(payloads[2:]):
        pt = bytes.fromhex(p)
        send, recv = (i1, r1) if n % 2 == 0 else (r2, i2)
        ct = send.enc(b"", pt)
        assert recv.dec(b"", ct) == pt
        msgs.append({"payload": p, "ciphertext": ct.hex()})
    out = {k: v[k] for k in ("protocol_name", "init_prologue", "init_static", "init_ephemeral",
                             "init_remote_static", "resp_prologue", "resp_static", "resp_ephemeral")}
    out["handshake_hash"] = i.h.hex()
    out["messages"] = msgs
    return out


def key(seed):
    return bytes((seed + 7 * n) & 0xFF for n in range(32)).hex()


def vectors():
    prologue = b"quorvance/v0.24/Noise_IK".hex()
    specs = [
        # Payloads in the handshake messages exercise encryption of handshake data.
        (b"another prologue".hex(), [b"payload in message one".hex(), b"payload in two".hex(),
                                     b"first transport".hex(), b"reply".hex(),
                                     b"third".hex(), b"fourth, the last".hex()]),
        # The link's own setting: fixed prologue, empty handshake payloads.
        (prologue, ["", "", b"{}".hex(), b"\x01\x00\x00\x00\x01\x00\x00\x00\x02{}".hex(), "", "00" * 300]),
        ("", ["", "", "ff" * 1500]),
    ]
    out = []
    for n, (pro, payloads) in enumerate(specs):
        i_s, i_e, r_s, r_e = key(1 + n), key(40 + n), key(80 + n), key(120 + n)
        v = {
            "protocol_name": PROTOCOL.decode(),
            "init_prologue": pro, "init_static": i_s, "init_ephemeral": i_e,
            "init_remote_static": pub(bytes.fromhex(r_s)).hex(),
            "resp_prologue": pro, "resp_static": r_s, "resp_ephemeral": r_e,
            "payloads": payloads,
        }
        out.append(run(v))
    return {"vectors": out}


def main():
    text = json.dumps(vectors(), indent=1) + "\n"
    if len(sys.argv) > 2 and sys.argv[1] == "--check":
        with open(sys.argv[2]) as f:
            if f.read() != text:
                print("stored vectors differ from the independent computation", file=sys.stderr)
                return 1
        print("vectors match")
        return 0
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
