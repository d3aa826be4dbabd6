#!/usr/bin/env python3
"""A stand-in Kubernetes API server, just enough for `kubectl apply -f -`,
`kubectl delete -f -` and the discovery they do first.

    apiserver.py <port-file> <request-log>

Listens on a random loopback port, writes the port to <port-file> once it
listens, and appends one JSON line per request to <request-log>:
{"method", "path", "body"} with the body decoded from JSON when it is JSON.
Every object is absent (GET 404), created on POST (201) and deleted on
DELETE (200); nothing is kept, so the log is exactly what reached the
"cluster".
"""
import json
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# Group version -> resources: (plural, kind, namespaced).
RESOURCES = {
    "v1": [("configmaps", "ConfigMap", True), ("namespaces", "Namespace", False),
           ("services", "Service", True)],
    "apps/v1": [("deployments", "Deployment", True)],
    "networking.k8s.io/v1": [("networkpolicies", "NetworkPolicy", True)],
    "cilium.io/v2": [("ciliumnetworkpolicies", "CiliumNetworkPolicy", True),
                     ("ciliumclusterwidenetworkpolicies", "CiliumClusterwideNetworkPolicy", False)],
    "cilium.io/v1alpha1": [("tracingpolicies", "TracingPolicy", False),
                           ("tracingpoliciesnamespaced", "TracingPolicyNamespaced", True)],
}
VERBS = ["create", "delete", "get", "list", "patch", "update", "watch"]

lock = threading.Lock()


def resource_list(gv):
    return {"kind": "APIResourceList", "apiVersion": "v1", "groupVersion": gv,
            "resources": [{"name": p, "singularName": "", "namespaced": ns, "kind": k, "verbs": VERBS}
                          for p, k, ns in RESOURCES[gv]]}


def group_list():
    groups = {}
    for gv in RESOURCES:
        if "/" not in gv:
            continue
        g, v = gv.split("/")
        groups.setdefault(g, []).append(v)
    out = []
    for g, vs in groups.items():
        versions = [{"groupVersion": f"{g}/{v}", "version": v} for v in vs]
        out.append({"name": g, "versions": versions, "preferredVersion": versions[0]})
    return {"kind": "APIGroupList", "apiVersion": "v1", "groups": out}


def not_found(name, plural):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
            "message": f'{plural} "{name}" not found', "reason": "NotFound",
            "details": {"name": name, "kind": plural}, "code": 404}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        try:
            decoded = json.loads(body) if body else None
        except ValueError:
            decoded = body.decode("utf-8", "replace")
        line = json.dumps({"method": self.command, "path": self.path.split("?")[0], "body": decoded})
        with lock, open(LOG, "a") as f:
            f.write(line + "\n")

    def reply(self, code, obj=None, raw=None, ctype="application/json"):
        data = raw if raw is not None else json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def route(self):
        """(group version, plural, name) of a resource path, or None."""
        parts = [p for p in self.path.split("?")[0].split("/") if p]
        if parts[:1] == ["api"]:
            gv, rest = parts[1], parts[2:]
        elif parts[:1] == ["apis"] and len(parts) >= 3:
            gv, rest = parts[1] + "/" + parts[2], parts[3:]
        else:
            return None
        if rest[:1] == ["namespaces"] and len(rest) >= 3:
            rest = rest[2:]
        if not rest:
            return None
        return gv, rest[0], rest[1] if len(rest) > 1 else ""

    def do_GET(self):
        path = self.path.split("?")[0]
        self.record(b"")
        if path == "/openapi/v2":
            return self.reply(200, raw=b"", ctype="application/octet-stream")
        if path == "/api":
            return self.reply(200, {"kind": "APIVersions", "versions": ["v1"], "serverAddressByClientCIDRs": [
                {"clientCIDR": "0.0.0.0/0", "serverAddress": self.headers.get("Host", "")}]})
        if path == "/apis":
            return self.reply(200, group_list())
        if path == "/version":
            return self.reply(200, {"major": "1", "minor": "20", "gitVersion": "v1.20.2"})
        gv = path[len("/api/"):] if path.startswith("/api/") else path[len("/apis/"):]
        if gv in RESOURCES:
            return self.reply(200, resource_list(gv))
        r = self.route()
        if r is None:
            return self.reply(404, not_found(path, "paths"))
        return self.reply(404, not_found(r[2], r[1]))

    def do_POST(self):
        body = self.body()
        self.record(body)
        try:
            obj = json.loads(body)
        except ValueError:
            return self.reply(400, {"kind": "Status", "status": "Failure", "code": 400})
        meta = obj.setdefault("metadata", {})
        meta.setdefault("uid", "00000000-0000-0000-0000-000000000001")
        meta.setdefault("resourceVersion", "1")
        self.reply(201, obj)

    def do_DELETE(self):
        self.record(self.body())
        r = self.route()
        self.reply(200, {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Success",
                         "details": {"name": r[2] if r else "", "kind": r[1] if r else ""}})

    def do_PATCH(self):
        self.record(self.body())
        r = self.route()
        self.reply(404, not_found(r[2] if r else "", r[1] if r else ""))


if __name__ == "__main__":
    port_file, LOG = sys.argv[1], sys.argv[2]
    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(srv.server_address[1]))
    os.rename(tmp, port_file)
    srv.serve_forever()
