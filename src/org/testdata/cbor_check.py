#!/usr/bin/python3
"""Independent check of roster files: Debian's cbor2 must decode each file
and re-encode it canonically to the same bytes, every content identifier and
Ed25519 signature must check with the cryptography package, and the records
must carry exactly the keys of the published key tables."""
import base64
import hashlib
import sys

import cbor2
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

# Key tables: (always written, omitted when empty).
TABLES = {
    "org": ({"id", "name", "root", "createdAt"}, set()),
    "admins": ({"id", "org", "admin", "name", "scope", "issuedAt", "notAfter", "sigs"}, set()),
    "grants": ({"id", "org", "subject", "role", "resources", "assurance", "issuedAt", "notAfter", "issuedBy"},
               {"team", "sig"}),
    "tombs": ({"target", "kind", "at", "sigs"}, set()),
    "members": ({"id", "name", "keys", "updatedAt", "updatedBy"}, {"email", "transport", "sig"}),
    "teams": ({"id", "name", "members", "updatedAt", "updatedBy"}, {"sig"}),
    "machines": ({"label", "key", "updatedAt", "updatedBy"},
                 {"name", "addr", "relayUrl", "relayCert", "relayLeader", "vaultUrl", "inferenceModels",
                  "companionInference", "inferencePool", "inferenceName", "pending", "sig"}),
    "agents": ({"id", "org", "name", "agentKey", "createdAt", "updatedAt", "updatedBy"},
               {"owner", "disabled", "memory", "memoryTeams", "sig"}),
    "devices": ({"id", "member", "transport", "addedAt", "updatedAt", "updatedBy"},
                {"label", "os", "approvalRoute", "approvalMethod", "revoked", "sig"}),
    "policies": ({"id", "org", "requireUnlockAfterQuit", "requireTapToQuit", "issuedAt", "issuedBy"},
                 {"requirePinnedMofN", "deferSyncSec", "deferMaxPendSec", "deferScopes", "approvalMethods",
                  "capMethods", "signInMethods", "rosterMesh", "sig"}),
    "baselines": ({"id", "org", "issuedAt", "issuedBy"}, {"entries", "profiles", "sig"}),
    "rules": ({"id", "org", "value", "verdict", "scope", "issuedAt", "issuedBy"},
              {"category", "lock", "deleted", "sig", "sigs", "proposed"}),
}
ROSTER = ({"org", "admins", "grants", "tombs", "members", "teams", "machines"},
          {"agents", "policies", "baselines", "rules", "devices"})


def canon(v):
    return cbor2.dumps(v, canonical=True)


def idof(data):
    return base64.b32encode(hashlib.sha256(data).digest()[:16]).decode().rstrip("=").lower()


def verify(key, sig, data, what):
    try:
        Ed25519PublicKey.from_public_bytes(key).verify(sig, data)
    except (InvalidSignature, ValueError) as e:
        raise SystemExit(f"bad signature on {what}: {e!r}")


def check_keys(rec, table, what):
    must, may = table
    keys = set(rec)
    if not must <= keys or not keys <= must | may:
        raise SystemExit(f"{what}: keys {sorted(keys)} outside table")
    for k in may & keys:
        if rec[k] in (b"", "", 0, False, [], {}, None):
            raise SystemExit(f"{what}: empty optional key {k} written")


def check_file(path):
    data = open(path, "rb").read()
    roster = cbor2.loads(data)
    if canon(roster) != data:
        raise SystemExit(f"{path}: not canonical")
    check_keys(roster, ROSTER, "roster")
    check_keys(roster["org"], TABLES["org"], "org")
    for name, table in TABLES.items():
        if name == "org":
            continue
        for rec in roster.get(name) or []:
            check_keys(rec, table, name)
            if name == "admins":
                inp = canon({**rec, "id": "", "sigs": None})
                assert rec["id"] == idof(inp), "admin id"
                for s in rec["sigs"] or []:
                    verify(s["signer"], s["sig"], inp, "admin")
            elif name == "tombs":
                inp = canon({**rec, "sigs": None})
                for s in rec["sigs"] or []:
                    verify(s["signer"], s["sig"], inp, "tomb")
            elif name in ("grants", "policies", "baselines", "rules"):
                body = {k: v for k, v in rec.items() if k not in ("sig", "sigs")}
                body["id"] = ""
                inp = canon(body)
                assert rec["id"] == idof(inp), name + " id"
                if rec.get("sig"):
                    verify(rec["issuedBy"], rec["sig"], inp, name)
                for s in rec.get("sigs") or []:
                    verify(s["signer"], s["sig"], inp, name + " root")
            else:
                inp = canon({k: v for k, v in rec.items() if k != "sig"})
                if rec.get("sig"):
                    verify(rec["updatedBy"], rec["sig"], inp, name)
    return roster


def main():
    # The published signature input of a member tomb, built from the table.
    tomb = canon({"target": "m1", "kind": "member", "at": 100, "sigs": None})
    want = bytes.fromhex("a462617418646" "46b696e64666d656d62657264736967" "73f666746172676574626d31")
    if tomb != want or len(tomb) != 34:
        raise SystemExit("tomb vector differs: " + tomb.hex())
    for path in sys.argv[1:]:
        check_file(path)
    print("ok")


if __name__ == "__main__":
    main()
