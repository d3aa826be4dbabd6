#!/usr/bin/python3
"""A real SAML identity provider for the enrolment tests, on Debian's
python3-lasso, and the browser's part: HTTPS requests to the daemon's
listener. Each command reads a JSON object on standard input and prints one.

  init DIR            make the IdP's RSA key, certificate and metadata in DIR
  respond DIR         answer a login: {"sp_metadata", "redirect" (the 302's
                      Location, or "" for an IdP-initiated login),
                      "sp_entity" (for IdP-initiated), "attrs": [[name,
                      friendly, value]...], "name_id", "not_before",
                      "not_on_or_after" (seconds from now), "tamper"}
  get                 {"url", "cookie", "source"}: status, location, body and
                      the Set-Cookie header ("set_cookie"); "cookie" is sent
                      as the Cookie header, "source" is the local address
  post                {"url", "form", "cookie", "source"}: as get
  flood               {"url", "count", "source"}: "count" logins with
                      made-up tokens and keys, four at a time, each on a
                      connection of its own that resumes its worker's TLS
                      session; the count of each answer's status
  authn               {"url"}: the redirect's request (force flag, relay state)
  cert                {"host", "port"}: the PEM certificate served there
"""
import base64
import collections
import concurrent.futures
import datetime
import http.client
import json
import os
import re
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

IDP_ENTITY = "https://idp.test/metadata"
# An XML signature element, with or without a prefix.
SIGNATURE = r"<(?:ds:)?Signature[ >].*?</(?:ds:)?Signature>"
IDP_SSO = "https://idp.test/sso"


def init(d):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test idp")])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=30)).sign(key, hashes.SHA256()))
    pem = cert.public_bytes(serialization.Encoding.PEM)
    with open(os.path.join(d, "idp-key.pem"), "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL,
                                  serialization.NoEncryption()))
    with open(os.path.join(d, "idp-cert.pem"), "wb") as f:
        f.write(pem)
    body = "".join(pem.decode().strip().splitlines()[1:-1])
    md = f"""<?xml version="1.0"?>
<md:EntityDescriptor xmlns:md="urn:oasis:names:tc:SAML:2.0:metadata" xmlns:ds="http://www.w3.org/2000/09/xmldsig#" entityID="{IDP_ENTITY}">
  <md:IDPSSODescriptor WantAuthnRequestsSigned="false" protocolSupportEnumeration="urn:oasis:names:tc:SAML:2.0:protocol">
    <md:KeyDescriptor use="signing"><ds:KeyInfo><ds:X509Data><ds:X509Certificate>{body}</ds:X509Certificate></ds:X509Data></ds:KeyInfo></md:KeyDescriptor>
    <md:SingleSignOnService Binding="urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect" Location="{IDP_SSO}"/>
  </md:IDPSSODescriptor>
</md:EntityDescriptor>
"""
    with open(os.path.join(d, "idp-metadata.xml"), "w") as f:
        f.write(md)
    return {"metadata": md}


def iso(offset):
    t = datetime.datetime.utcnow() + datetime.timedelta(seconds=offset)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def text_value(v):
    import lasso
    av = lasso.Saml2AttributeValue()
    av.any = [lasso.MiscTextNode.newWithString(v)]
    return av


def respond(d, req):
    import lasso
    md_path = os.path.join(d, "sp-metadata.xml")
    with open(md_path, "w") as f:
        f.write(req["sp_metadata"])
    server = lasso.Server(os.path.join(d, "idp-metadata.xml"), os.path.join(d, "idp-key.pem"), None,
                          os.path.join(d, "idp-cert.pem"))
    server.signatureMethod = lasso.SIGNATURE_METHOD_RSA_SHA256
    server.addProvider(lasso.PROVIDER_ROLE_SP, md_path)
    login = lasso.Login(server)
    if req.get("redirect"):
        login.processAuthnRequestMsg(urllib.parse.urlsplit(req["redirect"]).query)
    else:
        login.initIdpInitiatedAuthnRequest(req["sp_entity"])
        login.request.protocolBinding = lasso.SAML2_METADATA_BINDING_POST
        login.processAuthnRequestMsg(None)
    login.validateRequestMsg(True, True)
    login.buildAssertion(lasso.SAML2_AUTHN_CONTEXT_PASSWORD, iso(0), None, iso(req.get("not_before", -30)),
                         iso(req.get("not_on_or_after", 300)))
    assertion = login.response.assertion[0]
    if req.get("name_id") is not None:
        assertion.subject.nameID.content = req["name_id"]
    attrs = []
    for name, friendly, value in req.get("attrs", []):
        a = lasso.Saml2Attribute()
        a.name = name
        if friendly:
            a.friendlyName = friendly
        a.nameFormat = lasso.SAML2_ATTRIBUTE_NAME_FORMAT_BASIC
        a.attributeValue = [text_value(value)]
        attrs.append(a)
    if attrs:
        st = lasso.Saml2AttributeStatement()
        st.attribute = attrs
        assertion.attributeStatement = [st]
    login.buildAuthnResponseMsg()
    out = {"SAMLResponse": login.msgBody, "RelayState": login.msgRelayState or "", "url": login.msgUrl}
    tamper = req.get("tamper", "")
    if tamper:
        xml = base64.b64decode(login.msgBody).decode()
        xml, extra = edit(xml, tamper, req, d)
        out.update(extra)
        out["SAMLResponse"] = base64.b64encode(xml.encode()).decode()
    return out


def xmlsec_verify(d, xml):
    path = os.path.join(d, "check.xml")
    with open(path, "w") as f:
        f.write(xml)
    r = subprocess.run(["xmlsec1", "--verify", "--pubkey-cert-pem", os.path.join(d, "idp-cert.pem"),
                        "--id-attr:ID", "urn:oasis:names:tc:SAML:2.0:assertion:Assertion",
                        "--id-attr:ID", "urn:oasis:names:tc:SAML:2.0:protocol:Response", path],
                       capture_output=True, text=True)
    return r.returncode == 0


def edit(xml, tamper, req, d):
    extra = {}
    if tamper == "attr":
        xml = xml.replace(req["attrs"][0][2], "mallory@evil.test")
    elif tamper == "unsigned":
        xml = re.sub(SIGNATURE, "", xml, flags=re.S)
    elif tamper == "destination":
        xml = re.sub(r'Destination="[^"]*"', 'Destination="https://elsewhere.test/saml/acs"', xml, count=1)
    elif tamper == "wrap":
        # An unsigned copy of the assertion naming someone else goes first;
        # the signed original stays, so the signature still verifies.
        # The response's own signature would break; the assertion's stays.
        head = xml.index("<saml:Assertion")
        xml = re.sub(SIGNATURE, "", xml[:head], flags=re.S) + xml[head:]
        m = re.search(r"<saml:Assertion.*?</saml:Assertion>", xml, flags=re.S)
        original = m.group(0)
        evil = re.sub(SIGNATURE, "", original, flags=re.S)
        evil = evil.replace(req["attrs"][0][2], "mallory@evil.test")
        evil = re.sub(r'ID="[^"]*"', 'ID="evil-assertion"', evil, count=1)
        xml = xml[:m.start()] + evil + xml[m.start():]
        extra["signature_verifies"] = xmlsec_verify(d, xml)
    elif tamper == "doctype":
        decl = f'<!DOCTYPE samlp:Response [<!ENTITY xxe SYSTEM "file://{req["secret_path"]}">]>'
        xml = re.sub(r"^(<\?xml[^>]*\?>)?", lambda m: (m.group(1) or "") + decl, xml, count=1)
        xml = xml.replace(req["attrs"][0][2], "&xxe;")
    return xml, extra


def unverified():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def fetch(url, data=None, cookie="", source="", ctx=None):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPSConnection(u.hostname, u.port, context=ctx or unverified(), timeout=60,
                                       source_address=(source, 0) if source else None)
    headers = {}
    if cookie:
        headers["Cookie"] = cookie
    if data is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    try:
        conn.request("POST" if data is not None else "GET", u.path + ("?" + u.query if u.query else ""), body=data,
                     headers=headers)
        r = conn.getresponse()
        return {"status": r.status, "location": r.getheader("Location", ""),
                "set_cookie": r.getheader("Set-Cookie", ""), "body": r.read().decode()}
    finally:
        conn.close()


class _Resuming(http.client.HTTPSConnection):
    """An HTTPS connection that resumes the TLS session it is given: each
    login is still a connection of its own, without the server's full
    handshake (a certificate signature) every time."""

    def __init__(self, *args, session=None, **kwargs):
        super().__init__(*args, **kwargs)
        self._resume = session

    def connect(self):
        http.client.HTTPConnection.connect(self)
        self.sock = self._context.wrap_socket(self.sock, server_hostname=self.host, session=self._resume)
        self.tls = self.sock


def flood(req):
    ctx = unverified()
    u = urllib.parse.urlsplit(req["url"])
    source = req.get("source", "")
    local = threading.local()

    def one(i):
        key = base64.urlsafe_b64encode(os.urandom(32)).decode().rstrip("=")
        conn = _Resuming(u.hostname, u.port, context=ctx, timeout=60, session=getattr(local, "session", None),
                         source_address=(source, 0) if source else None)
        try:
            conn.request("GET", f"{u.path}?token=flood-{i}-{os.urandom(8).hex()}&signkey={key}")
            r = conn.getresponse()
            # The tickets of TLS 1.3 come after the handshake, before the
            # answer: the next login resumes from what this one was given.
            local.session = conn.tls.session
            r.read()
            return r.status
        except OSError:
            local.session = None
            return 0
        finally:
            conn.close()

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        counts = collections.Counter(pool.map(one, range(req["count"])))
    return {"statuses": {str(k): v for k, v in counts.items()}}


def main():
    cmd = sys.argv[1]
    req = json.loads(sys.stdin.read() or "{}")
    if cmd == "init":
        out = init(sys.argv[2])
    elif cmd == "respond":
        out = respond(sys.argv[2], req)
    elif cmd == "get":
        out = fetch(req["url"], cookie=req.get("cookie", ""), source=req.get("source", ""))
    elif cmd == "post":
        out = fetch(req["url"], urllib.parse.urlencode(req["form"]).encode(), cookie=req.get("cookie", ""),
                    source=req.get("source", ""))
    elif cmd == "flood":
        out = flood(req)
    elif cmd == "authn":
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(req["url"]).query)
        import zlib
        xml = zlib.decompress(base64.b64decode(q["SAMLRequest"][0]), -15).decode()
        out = {"force": 'ForceAuthn="true"' in xml, "relay_state": q.get("RelayState", [""])[0], "xml": xml}
    elif cmd == "cert":
        out = {"pem": ssl.get_server_certificate((req["host"], req["port"]))}
    else:
        raise SystemExit("unknown command " + cmd)
    print(json.dumps(out))


if __name__ == "__main__":
    main()
