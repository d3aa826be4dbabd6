#!/usr/bin/python3
"""An independent client of the daemon's relay: speaks the mailbox messages
over TLS WebSocket with Python's websockets and checks the answers.

usage: relay_client.py PORT CERT_PEM_FILE
Prints "ok" and exits 0 when every check holds.

usage: relay_client.py PORT CERT_PEM_FILE flood PAIRS MESSAGES PID
Floods the relay as unauthenticated clients would: PAIRS pairs of
connections share a mailbox; one of each pair sends MESSAGES messages of
1 MiB, the other never reads. Prints the most VmRSS seen of process PID
("rss_kib N") while flooding and once every sender is held back, and the
MiB the relay took ("sent_mib N")."""

import asyncio
import json
import ssl
import sys

import websockets


async def connect(port, der, **kw):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # pinned below instead
    ws = await websockets.connect(f"wss://127.0.0.1:{port}/v1", ssl=ctx, max_size=None, compression=None, **kw)
    got = ws.transport.get_extra_info("ssl_object").getpeercert(binary_form=True)
    assert got == der, "relay certificate differs from the pinned one"
    assert await recv(ws) == {"type": "welcome", "welcome": {}}
    return ws


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 30))


async def send(ws, **msg):
    await ws.send(json.dumps(msg))


def match(got, **want):
    for k, v in want.items():
        if v is None:
            assert k not in got, f"{k} present in {got}"
        else:
            assert got.get(k) == v, f"{k}: want {v!r} in {got}"


async def main(port, der):
    a, b = await connect(port, der), await connect(port, der)
    await send(a, type="bind", side="pyA", id="b")
    match(await recv(a), type="ack", id="b")
    for ws in (a, b):
        await send(ws, type="open", mailbox="py-m")
        match(await recv(ws), type="ack", id="")
    await send(a, type="add", phase="0", body="aa", id="x")
    match(await recv(a), type="ack", id="x")
    msg = await recv(b)
    assert list(msg) == ["type", "side", "phase", "body", "id"], msg
    match(msg, type="message", side="pyA", phase="0", body="aa", id="x")
    await send(a, type="ping")
    assert await recv(a) == {"type": "pong"}, "the sender got its own message"

    # A late opener gets the stored message before its ack.
    c = await connect(port, der)
    await send(c, type="open", mailbox="py-m")
    match(await recv(c), type="message", body="aa")
    match(await recv(c), type="ack")

    # Nameplates.
    await send(c, type="allocate")
    match(await recv(c), type="ack")
    match(await recv(c), type="allocated", nameplate="1")
    await send(c, type="claim", nameplate="7")
    match(await recv(c), type="ack")
    match(await recv(c), type="claimed", mailbox="np-7")

    # Drop and fetch.
    await send(c, type="drop", mailbox="py-d", cap="k")
    match(await recv(c), type="error", error="drop needs mailbox, cap, and body")
    await send(c, type="drop", mailbox="py-d", cap="k", body="one", ttl=0)
    match(await recv(c), type="dropped", seq=1)
    await send(b, type="fetch", mailbox="py-d", cap="other")
    match(await recv(b), type="error", error="capability mismatch")
    await send(b, type="fetch", mailbox="py-d", cap="k", cursor=0)
    match(await recv(b), type="fetched", msgs=[{"seq": 1, "body": "one"}], cursor=1)
    await send(b, type="drop", mailbox="py-d", cap="k", body="x" * 262145)
    match(await recv(b), type="error", error="blob too large")

    # Not the request shape: ignored, the connection stays.
    await send(b, type="drop", mailbox="py-d", cap="k", body="x", ttl="30")
    await b.send("not json")
    await send(b, type="ping")
    assert await recv(b) == {"type": "pong"}

    # A 2 MiB message closes that client only.
    await b.send(json.dumps({"type": "add", "body": "x" * (2 << 20)}))
    try:
        await asyncio.wait_for(b.recv(), 30)
        raise AssertionError("oversize message did not close the connection")
    except websockets.ConnectionClosed:
        pass
    await send(a, type="ping")
    assert await recv(a) == {"type": "pong"}
    for ws in (a, c):
        await ws.close()


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


async def flood(port, der, pairs, messages, pid):
    msg = json.dumps({"type": "add", "phase": "0", "body": "f" * ((1 << 20) - 100)})
    conns = []
    for i in range(pairs):
        # The reader's own library takes at most one message and then
        # leaves the bytes in the socket.
        reader = await connect(port, der, max_queue=1, read_limit=2**16)
        sender = await connect(port, der, max_queue=1)
        for ws in (reader, sender):
            await send(ws, type="open", mailbox=f"flood-{i}")
            match(await recv(ws), type="ack")
        conns.append((sender, reader))
    sent = 0
    most = vm_rss_kib(pid)
    loop = asyncio.get_running_loop()
    progress = loop.time()

    async def pump(sender):
        nonlocal sent, progress
        for _ in range(messages):
            try:
                await sender.send(msg)
            except websockets.ConnectionClosed:
                return
            sent += 1
            progress = loop.time()

    pumps = [asyncio.create_task(pump(s)) for s, _ in conns]
    # Done when every sender has sent all, or when none has got a message
    # through for a while: the relay holds them all back.
    while not all(p.done() for p in pumps) and loop.time() - progress < 5:
        most = max(most, vm_rss_kib(pid))
        await asyncio.sleep(0.05)
    for p in pumps:
        p.cancel()
    await asyncio.gather(*pumps, return_exceptions=True)
    most = max(most, vm_rss_kib(pid))
    print(f"rss_kib {most}")
    print(f"sent_mib {sent}")
    for s, r in conns:
        s.transport.abort()
        r.transport.abort()


if __name__ == "__main__":
    pem = open(sys.argv[2]).read()
    der = ssl.PEM_cert_to_DER_cert(pem)
    if len(sys.argv) > 3 and sys.argv[3] == "flood":
        asyncio.run(flood(int(sys.argv[1]), der, int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])))
    else:
        asyncio.run(main(int(sys.argv[1]), der))
        print("ok")
