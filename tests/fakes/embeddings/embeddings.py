#!/usr/bin/python3
"""Stand-in for an OpenAI-compatible embedding endpoint.

Usage: embeddings.py STATE_DIR

Serves POST <anything>/embeddings on a free loopback port, written to
STATE_DIR/port. Each request's headers are appended to
STATE_DIR/headers.jsonl as one JSON object a line. The file STATE_DIR/mode,
read at every request, picks the answer: "401" (refused), "empty" (a "data"
list without items), anything else or none: one 8-component vector per
input, the input's lower-cased words hashed into the components.
"""
import hashlib
import http.server
import json
import os
import sys

STATE = sys.argv[1]
DIM = 8


def vector(text):
    v = [0.0] * DIM
    for word in text.lower().split():
        word = "".join(c for c in word if c.isalnum())
        if word:
            v[hashlib.sha256(word.encode()).digest()[0] % DIM] += 1.0
    return v


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with open(os.path.join(STATE, "headers.jsonl"), "a") as f:
            f.write(json.dumps({"path": self.path, **dict(self.headers)}) + "\n")
        try:
            with open(os.path.join(STATE, "mode")) as f:
                mode = f.read().strip()
        except OSError:
            mode = ""
        if not self.path.endswith("/embeddings"):
            return self.answer(404, {"error": "not found"})
        if mode == "401":
            return self.answer(401, {"error": {"message": "invalid api key"}})
        if mode == "empty":
            return self.answer(200, {"object": "list", "data": []})
        try:
            req = json.loads(body)
        except ValueError:
            return self.answer(400, {"error": "bad json"})
        inputs = req.get("input", "")
        if isinstance(inputs, str):
            inputs = [inputs]
        data = [{"object": "embedding", "index": i, "embedding": vector(t)} for i, t in enumerate(inputs)]
        self.answer(200, {"object": "list", "model": req.get("model", ""), "data": data})

    def answer(self, status, obj):
        out = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
tmp = os.path.join(STATE, "port.tmp")
with open(tmp, "w") as f:
    f.write(str(server.server_port))
os.rename(tmp, os.path.join(STATE, "port"))
server.serve_forever()
