#!/usr/bin/python3
"""An operator tool's telemetry client, written against grpcio and stubs
generated here from the project's telemetry.proto, talking through a byte
stream of a real peer link that the test console offers on a Unix socket.

usage: telemetry_client.py PROTO_DIR SOCKET WORK_DIR REPLAYED

It subscribes to "tick", "audit.tail" and a wrongly cased duzo source,
checks what comes back, writes WORK_DIR/replayed once the audit replay
(REPLAYED entries) is in, waits for one entry appended after it, then
half-closes with two subscriptions open. Exit status 0 when every check
held; the failures on standard error otherwise.
"""

import json
import os
import queue
import subprocess
import sys
import tempfile
from datetime import datetime, timezone


def generate(proto_dir, out):
    subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", "-I", proto_dir, "-I", "/usr/include",
         "--python_out=" + out, "--grpc_python_out=" + out, "telemetry.proto"],
        check=True)
    sys.path.insert(0, out)


def nanos(at):
    # RFC 3339 with up to nine fraction digits, as the audit log writes it.
    base, _, frac = at.rstrip("Z").partition(".")
    t = datetime.strptime(base, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
    return int(t.timestamp()) * 10**9 + int((frac + "000000000")[:9])


def main():
    proto_dir, sock, work, replayed = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    generate(proto_dir, tempfile.mkdtemp(dir=work))
    import grpc
    import telemetry_pb2 as pb
    import telemetry_pb2_grpc as pbg
    from google.protobuf import json_format

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)

    commands = queue.Queue()

    def requests():
        while True:
            c = commands.get()
            if c is None:
                return  # half-close
            yield c

    def sub(sub_id, source, **params):
        commands.put(pb.Command(subscribe=pb.Subscribe(sub_id=sub_id, source=source, params=params)))

    channel = grpc.insecure_channel("unix:" + sock)
    call = pbg.TelemetryStub(channel).Stream(requests(), timeout=120)
    events = iter(call)

    seen = []

    def next_event():
        e = next(events)
        seen.append(json_format.MessageToJson(e, indent=None))
        return e

    sub("t", "tick", interval_ms="50", count="3")
    sub("d", "duzo.DNSsnoop")
    sub("a", "audit.tail")

    ticks, audit, notes = [], [], []
    while not (len(audit) >= replayed and any(n.sub_id == "t" and n.note == "source ended" for n in notes)):
        e = next_event()
        if e.level == pb.DATA and e.sub_id == "t":
            ticks.append(e)
        elif e.level == pb.DATA and e.sub_id == "a":
            audit.append(e)
        else:
            notes.append(e)

    check([(n.sub_id, n.level, n.note) for n in notes if n.note != "source ended"] ==
          [("t", pb.INFO, "subscribed"), ("d", pb.ERROR, "unknown source: duzo.DNSsnoop"),
           ("a", pb.INFO, "subscribed")], "notes: %r" % notes)
    check([(e.seq, e.schema, e.data["n"]) for e in ticks] == [(1, "tick.v1", 1), (2, "tick.v1", 2),
                                                              (3, "tick.v1", 3)], "ticks: %r" % ticks)
    ended = [n for n in notes if n.note == "source ended"]
    check(len(ended) == 1 and ended[0].seq == 3 and ended[0].level == pb.INFO, "tick end: %r" % ended)
    check(len(audit) == replayed, "replayed %d, want %d" % (len(audit), replayed))
    for i, e in enumerate(audit):
        check(e.seq == i + 1 and e.schema == "audit.entry.v1", "audit record %d: %r" % (i, e))
        check(e.ts_unix_nano == nanos(e.data["at"]), "audit time %d: %r" % (i, e))
    seqs = [int(e.data["seq"]) for e in audit]
    check(seqs == list(range(seqs[0], seqs[0] + len(seqs))) if seqs else False, "audit seqs: %r" % seqs)

    # One entry written after the replay arrives by itself.
    open(os.path.join(work, "replayed"), "w").close()
    e = next_event()
    check(e.sub_id == "a" and e.level == pb.DATA and int(e.data["seq"]) == seqs[-1] + 1 and
          e.seq == replayed + 1, "appended entry: %r" % e)

    # Half-close with "a" and a second tick open: both end, then the call with EOF.
    sub("t2", "tick", interval_ms="100000")
    e = next_event()
    check(e.sub_id == "t2" and e.note == "subscribed", "t2: %r" % e)
    commands.put(None)
    ends = []
    try:
        while True:
            e = next_event()
            ends.append((e.sub_id, e.level, e.note))
    except grpc.RpcError as err:
        check(err.code() == grpc.StatusCode.UNKNOWN and err.details() == "EOF",
              "status: %s %r" % (err.code(), err.details()))
    else:
        failures.append("the call ended without a status")
    check(sorted(ends) == [("a", pb.INFO, "source ended"), ("t2", pb.INFO, "source ended")], "ends: %r" % ends)

    if failures:
        print("\n".join(seen), file=sys.stderr)
    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
