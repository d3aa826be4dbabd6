#!/usr/bin/python3
"""Builds a signed organisation roster without the daemon's code: Debian's
cbor2 writes the canonical CBOR and the cryptography package signs, from the
published key tables. Usage: make_roster.py OUT MACHINE_KEY_HEX MEMBER_TRANSPORT_HEX
writes OUT (plain CBOR): one root key, one administrator certified by it,
the machine "box1" with the given static key, the member "alice" with the
given transport key, and a grant naming alice and "machine:box1"."""
import base64
import hashlib
import sys

import cbor2
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def canon(v):
    return cbor2.dumps(v, canonical=True)


def idof(data):
    return base64.b32encode(hashlib.sha256(data).digest()[:16]).decode().rstrip("=").lower()


def pub(k):
    return k.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def main():
    out, machine_key, member_transport = sys.argv[1], bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])
    root, admin, alice = Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate(), Ed25519PrivateKey.generate()
    org = {"id": "indie", "name": "Independent", "root": {"keys": [pub(root)], "threshold": 1}, "createdAt": 1}

    cert = {"id": "", "org": "indie", "admin": pub(admin), "name": "admin", "scope": [], "issuedAt": 10,
            "notAfter": 0, "sigs": None}
    signing = canon(cert)
    cert["id"] = idof(signing)
    cert["sigs"] = [{"signer": pub(root), "sig": root.sign(signing)}]

    def updated(rec):
        rec["sig"] = admin.sign(canon(rec))
        return rec

    machine = updated({"label": "box1", "key": machine_key, "addr": "127.0.0.1:1", "updatedAt": 100_000_000_000,
                       "updatedBy": pub(admin)})
    member = updated({"id": "alice", "name": "alice", "keys": [pub(alice)], "transport": member_transport,
                      "updatedAt": 100_000_000_000, "updatedBy": pub(admin)})
    grant = {"id": "", "org": "indie", "subject": [pub(alice)], "role": "", "resources": ["machine:box1"],
             "assurance": "standard", "issuedAt": 20, "notAfter": 0, "issuedBy": pub(admin)}
    signing = canon(grant)
    grant["id"] = idof(signing)
    grant["sig"] = admin.sign(signing)

    roster = {"org": org, "admins": [cert], "grants": [grant], "tombs": [], "members": [member], "teams": [],
              "machines": [machine]}
    with open(out, "wb") as f:
        f.write(canon(roster))


if __name__ == "__main__":
    main()
