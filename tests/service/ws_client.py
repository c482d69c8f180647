#!/usr/bin/python3
"""Client side of the WebSocket server tests: websockets for normal traffic, raw TLS for odd bytes.

Usage: ws_client.py SCENARIO PORT CA_FILE. Exits 0 when every check of the scenario held.
The server under test answers "size:N" with N bytes, "ask:MS" with "prompt" and then the
client's next message ("answer:..." or "timeout"), "peek" with "waiting:0/1", and echoes
anything else as "echo:...".
"""
import asyncio
import base64
import gzip
import hashlib
import json
import os
import socket
import ssl
import struct
import sys

import websockets
import websockets.exceptions

GUARD = 10  # seconds; only keeps a broken server from hanging the test
SAMPLE_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def accept_of(key):
    digest = hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest()
    return base64.b64encode(digest).decode()


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def client_context(ca, minimum=ssl.TLSVersion.TLSv1_2, maximum=ssl.TLSVersion.MAXIMUM_SUPPORTED):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(ca)
    ctx.minimum_version = minimum
    ctx.maximum_version = maximum
    return ctx


class Raw:
    """A WebSocket client over a plain TLS socket, for bytes websockets will not send."""

    def __init__(self, port, ca, ctx=None):
        ctx = ctx or client_context(ca)
        tcp = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
        self.sock = ctx.wrap_socket(tcp, server_hostname="127.0.0.1")
        self.buffer = b""

    def handshake(self, headers=("Sec-WebSocket-Key: " + SAMPLE_KEY,)):
        request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        request += "".join(h + "\r\n" for h in headers) + "Sec-WebSocket-Version: 13\r\n\r\n"
        self.sock.sendall(request.encode())
        return self.read_response()

    def read_response(self):
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            check(chunk, "connection closed during the handshake")
            self.buffer += chunk
        response, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        return response.decode() + "\r\n\r\n"

    @staticmethod
    def frame(opcode, payload, fin=True, mask=True):
        if isinstance(payload, str):
            payload = payload.encode()
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        bit = 0x80 if mask else 0
        if n <= 125:
            head += bytes([bit | n])
        elif n <= 0xFFFF:
            head += bytes([bit | 126]) + struct.pack(">H", n)
        else:
            head += bytes([bit | 127]) + struct.pack(">Q", n)
        if not mask:
            return head + payload
        key = os.urandom(4)
        return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))

    def send(self, data):
        self.sock.sendall(data)

    def read_exact(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            check(chunk, "connection closed in the middle of a frame")
            self.buffer += chunk
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_frame(self):
        """Returns (header bytes, opcode, payload)."""
        header = self.read_exact(2)
        check(header[0] & 0x80, "server frames are never fragmented")
        check(not header[1] & 0x80, "server frames are never masked")
        n = header[1] & 0x7F
        if n == 126:
            ext = self.read_exact(2)
            header += ext
            n = struct.unpack(">H", ext)[0]
        elif n == 127:
            ext = self.read_exact(8)
            header += ext
            n = struct.unpack(">Q", ext)[0]
        return header, header[0] & 0x0F, self.read_exact(n)

    def read_text(self):
        _, opcode, payload = self.read_frame()
        check(opcode == 1, "expected a text frame, got opcode %d" % opcode)
        return payload.decode()

    def expect_closed(self):
        """The server ends the connection: EOF or reset, with no more data."""
        try:
            while True:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return
                self.buffer += chunk
        except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
            return
        except socket.timeout:
            raise AssertionError("the server did not close the connection")


def expect_plain_close(sock, what):
    """The server ends a plain TCP connection without sending anything (end of stream or reset)."""
    try:
        check(sock.recv(10) == b"", what)
    except ConnectionResetError:
        pass


def read_until_closed(sock):
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass
    sock.close()


def uri(port):
    return "wss://127.0.0.1:%d/" % port


def connect(port, ca, **kw):
    return websockets.connect(uri(port), ssl=client_context(ca), compression=None, max_size=None,
                              open_timeout=GUARD, close_timeout=GUARD, **kw)


async def connect_when_room(port, ca):
    """A connection tried again while the server refuses it for want of room, up to GUARD."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + GUARD
    while True:
        try:
            return await connect(port, ca)
        except (OSError, ssl.SSLError, websockets.exceptions.WebSocketException):
            check(loop.time() < deadline, "the server never made room")
            await asyncio.sleep(0.05)


async def request(ws, message):
    await ws.send(message)
    return await asyncio.wait_for(ws.recv(), GUARD)


# --- scenarios -------------------------------------------------------------------------------

async def handshake(port, ca):
    raw = Raw(port, ca)
    response = raw.handshake()
    expected = ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
                "Access-Control-Allow-Headers: Content-Type\r\nAccess-Control-Allow-Credentials: true\r\n\r\n")
    check(response == expected, "101 response: %r" % response)
    raw.send(Raw.frame(1, "unmasked", mask=False))
    check(raw.read_text() == "echo:unmasked", "unmasked frame accepted")

    for header in ("sec-websocket-key: ", "SEC-WEBSOCKET-KEY: ", "Sec-Websocket-Key:"):
        raw = Raw(port, ca)
        response = raw.handshake(headers=(header + SAMPLE_KEY,))
        check("Sec-WebSocket-Accept: %s\r\n" % accept_of(SAMPLE_KEY) in response, "%r: %r" % (header, response))
        raw.send(Raw.frame(1, "after " + header))
        check(raw.read_text() == "echo:after " + header, "frames after %r" % header)

    async with connect(port, ca) as ws:
        check(await request(ws, "hello") == "echo:hello", "echo")
        check(await request(ws, "ação ✓") == "echo:ação ✓", "UTF-8 round trip")


async def reply_sizes(port, ca):
    async with connect(port, ca) as ws:
        for n in (125, 126, 65535, 65536, 200000):
            reply = await request(ws, "size:%d" % n)
            check(reply == ("0123456789" * (n // 10 + 1))[:n], "reply of %d bytes" % n)
    raw = Raw(port, ca)
    raw.handshake()
    for n, header in ((126, b"\x81\x7e\x00\x7e"), (65536, b"\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00")):
        raw.send(Raw.frame(1, "size:%d" % n))
        got, _, payload = raw.read_frame()
        check(got == header and len(payload) == n, "header for %d bytes: %r" % (n, got))


async def two_in_one_write(port, ca):
    raw = Raw(port, ca)
    raw.handshake()
    raw.send(Raw.frame(1, "first") + Raw.frame(1, "second"))
    check(raw.read_text() == "echo:first", "first of two")
    check(raw.read_text() == "echo:second", "second of two")
    raw.send(Raw.frame(1, "peek") + Raw.frame(1, "queued"))
    check(raw.read_text() == "waiting:1", "data waiting behind a message")
    check(raw.read_text() == "echo:queued", "the waiting message")
    raw.send(Raw.frame(1, "peek"))
    check(raw.read_text() == "waiting:0", "nothing waiting")
    # Frames sent together with the upgrade request are not lost either.
    raw = Raw(port, ca)
    raw.sock.sendall(("GET / HTTP/1.1\r\nSec-WebSocket-Key: %s\r\n\r\n" % SAMPLE_KEY).encode() +
                     Raw.frame(1, "early"))
    check(raw.read_response().startswith("HTTP/1.1 101 "), "upgraded")
    check(raw.read_text() == "echo:early", "frame behind the upgrade request")


async def binary(port, ca):
    text = '{"route":"/transaction","type":"collect","value":"ação"}'
    async with connect(port, ca) as ws:
        check(await request(ws, gzip.compress(text.encode())) == "echo:" + text, "gzip binary frame")
        check(await request(ws, text.encode()) == "echo:" + text, "plain binary frame")
        await ws.send(b"\xc3\x28")  # not UTF-8: logged, no reply, connection stays
        await ws.send(b"\x1f\x8b\x08\x00garbage")
        check(await request(ws, "after") == "echo:after", "connection kept after decode errors")


async def ping(port, ca):
    async with connect(port, ca) as ws:
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, GUARD)
        check(await request(ws, "still") == "echo:still", "ping is not a message")
    raw = Raw(port, ca)
    raw.handshake()
    raw.send(Raw.frame(1, "ab", fin=False) + Raw.frame(9, "p1") + Raw.frame(10, "unsolicited") +
             Raw.frame(0, "cd"))
    _, opcode, payload = raw.read_frame()
    check(opcode == 10 and payload == b"p1", "pong with the ping's payload: %d %r" % (opcode, payload))
    check(raw.read_text() == "echo:abcd", "message around a ping kept whole")


async def close_codes(port, ca):
    # Server limit for this scenario: 4096 bytes.
    try:
        async with connect(port, ca) as ws:
            await ws.send("x" * 5000)
            await asyncio.wait_for(ws.recv(), GUARD)
        raise AssertionError("oversize message was accepted")
    except websockets.exceptions.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == 1009, "close code for oversize message: %r" % (e.rcvd,))

    try:
        async with connect(port, ca) as ws:
            await ws.send(gzip.compress(b"a" * 100000))
            await asyncio.wait_for(ws.recv(), GUARD)
        raise AssertionError("gzip bomb was accepted")
    except websockets.exceptions.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == 1009, "close code for gzip bomb: %r" % (e.rcvd,))

    raw = Raw(port, ca)
    raw.handshake()
    raw.send(b"\x82\xff" + struct.pack(">Q", 2 ** 31) + os.urandom(4) + b"\x00" * 1000)
    header, opcode, payload = raw.read_frame()
    check(opcode == 8 and payload == b"\x03\xf1", "1009 for a 2^31-byte frame: %r %r" % (header, payload))
    raw.expect_closed()

    raw = Raw(port, ca)
    raw.handshake()
    raw.send(Raw.frame(8, b""))
    header, opcode, payload = raw.read_frame()
    check(header == b"\x88\x00" and payload == b"", "close without status answered with 0x88 0x00: %r" % header)
    raw.expect_closed()


async def tls_versions(port, ca):
    refused = []
    for lo, hi in ((ssl.TLSVersion.TLSv1_1, ssl.TLSVersion.TLSv1_1),
                   (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3)):
        ctx = client_context(ca, lo, hi)
        ctx.set_ciphers("ALL:@SECLEVEL=0")  # let this client offer old protocols at all
        try:
            Raw(port, ca, ctx)
        except (ssl.SSLError, ConnectionResetError) as e:
            refused.append(str(e))
            continue
        raise AssertionError("%s accepted" % lo.name)
    print("refused:", refused)

    ctx = client_context(ca, ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2)
    ctx.set_ciphers("AES128-GCM-SHA256:AES256-SHA")  # no forward secrecy
    try:
        Raw(port, ca, ctx)
        raise AssertionError("static RSA cipher accepted")
    except (ssl.SSLError, ConnectionResetError):
        pass

    raw = Raw(port, ca)
    name, version, _ = raw.sock.cipher()
    check(version == "TLSv1.2" and name.startswith("ECDHE-") and ("GCM" in name or "CHACHA" in name),
          "negotiated %s %s" % (name, version))
    raw.handshake()
    raw.send(Raw.frame(1, "tls"))
    check(raw.read_text() == "echo:tls", "TLS 1.2 works")


async def second_client(port, ca):
    async with connect(port, ca) as first:
        await first.send("ask:8000")
        check(await asyncio.wait_for(first.recv(), GUARD) == "prompt", "first client prompted")
        async with connect(port, ca) as second:
            check(await request(second, "hello") == "echo:hello", "second client served")
            check(await request(second, "size:70000") == ("0123456789" * 7000), "second client's reply")
        await first.send("yes")
        check(await asyncio.wait_for(first.recv(), GUARD) == "answer:yes", "first client's answer read by its prompt")
        check(await request(first, "again") == "echo:again", "first client still served")


async def origin(port, ca):
    # Server allows only https://pdv.example for this scenario.
    try:
        async with connect(port, ca, origin="https://evil.example"):
            pass
        raise AssertionError("foreign origin accepted")
    except websockets.exceptions.InvalidStatusCode as e:
        check(e.status_code == 403, "status %d" % e.status_code)
    for allowed in ("https://pdv.example", "HTTPS://PDV.EXAMPLE", None):
        kw = {"origin": allowed} if allowed else {}
        async with connect(port, ca, **kw) as ws:
            check(await request(ws, "hi") == "echo:hi", "origin %s" % allowed)
    raw = Raw(port, ca)
    response = raw.handshake(headers=("Sec-WebSocket-Key: k", "Origin: https://evil.example"))
    check(response.startswith("HTTP/1.1 403 "), "403 response: %r" % response)
    raw.expect_closed()


async def handshake_timeout(port, ca):
    # Server handshake limit for this scenario: about a second. All three wait at once.
    silent = socket.create_connection(("127.0.0.1", port), timeout=GUARD)  # not even TLS
    no_request = Raw(port, ca)
    partial = Raw(port, ca)
    partial.send(b"GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n")  # request never ends
    expect_plain_close(silent, "silent TCP client closed without data")
    no_request.expect_closed()
    partial.expect_closed()
    flood = Raw(port, ca)  # an endless header line is cut off before the limit
    try:
        flood.send(b"GET / HTTP/1.1\r\nX-Filler: " + b"a" * 20000)
    except (ConnectionResetError, BrokenPipeError, ssl.SSLError):
        pass
    flood.expect_closed()


async def expect_close_code(ws, code, who):
    try:
        await asyncio.wait_for(ws.recv(), GUARD)
        raise AssertionError("%s: unexpected message" % who)
    except websockets.exceptions.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == code, "%s: close code %r, expected %d" % (who, e.rcvd, code))


def refused(port, ca):
    """True when the server closes a new connection before its WebSocket is up."""
    try:
        raw = Raw(port, ca)
        raw.handshake()
    except (OSError, ssl.SSLError, AssertionError):
        return True
    return False


async def evict_oldest_idle(port, ca):
    # Server limit for this scenario: 2 connections; nothing is ever in use.
    first = await connect(port, ca)
    check(await request(first, "one") == "echo:one", "first served")
    second = await connect(port, ca)
    check(await request(second, "two") == "echo:two", "second served")
    third = await connect(port, ca)  # the first, oldest and idle, makes room
    await expect_close_code(first, 1013, "oldest connection")
    check(await request(third, "three") == "echo:three", "new connection served")
    check(await request(second, "two again") == "echo:two again", "second kept")
    check(await request(third, "three again") == "echo:three again", "third kept")
    await second.close()
    await third.close()


async def evict_handshake_first(port, ca):
    # Server limit: 2. An established, older connection stays; a socket that never finished its
    # handshake goes first.
    established = await connect(port, ca)
    check(await request(established, "old") == "echo:old", "established connection served")
    silent = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
    newcomer = await connect(port, ca)
    expect_plain_close(silent, "the silent socket was closed without data")
    check(await request(established, "still") == "echo:still", "older established connection kept")
    check(await request(newcomer, "new") == "echo:new", "newcomer served")
    await established.close()
    await newcomer.close()


async def in_use_never_evicted(port, ca):
    # Server limit: 2. Connections that hold a session are never closed to make room.
    a = await connect(port, ca)
    check(await request(a, "claim") == "claimed", "a holds a session")
    b = await connect(port, ca)
    check(await request(b, "claim") == "claimed", "b holds a session")
    check(refused(port, ca), "a third connection is refused while both hold sessions")
    check(await request(a, "alive") == "echo:alive", "a kept")
    check(await request(b, "alive") == "echo:alive", "b kept")
    check(await request(a, "release") == "released", "a gives its session up")
    # Now a makes room, once its handler has returned after the reply (until then it is not idle,
    # and a newcomer is refused as a page's client would be, to try again).
    c = await connect_when_room(port, ca)
    await expect_close_code(a, 1013, "released connection")
    check(await request(c, "in") == "echo:in", "c served")
    check(await request(b, "kept") == "echo:kept", "b still kept")
    await b.close()
    await c.close()


def junk_handshake(port):
    """Plain HTTP where TLS is expected: the TLS handshake fails; returns once the server closed."""
    s = socket.create_connection(("127.0.0.1", port), timeout=GUARD)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    read_until_closed(s)


async def junk_handshakes(port, ca):
    """Three TLS handshakes failing at about the same moment."""
    socks = [socket.create_connection(("127.0.0.1", port), timeout=GUARD) for _ in range(3)]
    for s in socks:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    for s in socks:
        read_until_closed(s)


async def flood(port, ca):
    # Server limit: 1. Five failed handshakes one after the other, then six connections, each
    # making the one before leave.
    for _ in range(5):
        junk_handshake(port)
    previous = None
    for i in range(6):
        ws = await connect(port, ca)
        if previous is not None:
            await expect_close_code(previous, 1013, "connection %d" % (i - 1))
        check(await request(ws, "n%d" % i) == "echo:n%d" % i, "connection %d served" % i)
        previous = ws
    await previous.close()


async def frame_stall(port, ca):
    # Server stall limit for this scenario: a fraction of a second.
    raw = Raw(port, ca)
    raw.handshake()
    raw.send(Raw.frame(1, "never finished")[:5])
    raw.expect_closed()


async def read_deadline(port, ca):
    # A prompt's deadline covers a frame in progress; its bytes are kept for the next read.
    raw = Raw(port, ca)
    raw.handshake()
    late = Raw.frame(1, "late answer")
    # Half of the answer travels with the request, so it is there before the prompt reads.
    raw.send(Raw.frame(1, "ask:300") + late[:4])
    check(raw.read_text() == "prompt", "prompted")
    check(raw.read_text() == "timeout", "prompt timed out with half a frame received")
    raw.send(late[4:])
    check(raw.read_text() == "echo:late answer", "the late frame is read whole afterwards")


async def expect_going_away(ws, who):
    try:
        await asyncio.wait_for(ws.recv(), GUARD)
        raise AssertionError("%s: unexpected message" % who)
    except websockets.exceptions.ConnectionClosed as e:
        check(e.rcvd is not None and e.rcvd.code == 1001, "%s: close code on stop: %r" % (who, e.rcvd))


async def stop_wakes(port, ca):
    # The test stops the server while one client idles, another waits in a prompt and a third
    # reads frames itself: each gets a close frame with 1001 (going away).
    idle = await connect(port, ca)
    raw = Raw(port, ca)
    raw.handshake()
    raw.send(Raw.frame(1, "raw"))
    check(raw.read_text() == "echo:raw", "raw client connected")
    async with connect(port, ca) as ws:
        check(await request(idle, "idle") == "echo:idle", "idle client connected")
        await ws.send("ask:60000")
        check(await asyncio.wait_for(ws.recv(), GUARD) == "prompt", "prompted")
        await expect_going_away(ws, "client in a prompt")
    await expect_going_away(idle, "idle client")
    header, opcode, payload = raw.read_frame()
    check(header == b"\x88\x02" and payload == b"\x03\xe9", "raw close frame on stop: %r %r" % (header, payload))
    raw.expect_closed()


async def protocol_errors(port, ca):
    # Each of these ends the connection with a close frame carrying 1002 (protocol error).
    cases = (
        ("ping of 126 bytes", Raw.frame(9, "p" * 126)),
        ("close of 126 bytes", Raw.frame(8, b"\x03\xe8" + b"r" * 124)),
        ("continuation without a message", Raw.frame(0, "stray")),
        ("continuation after a whole message", Raw.frame(1, "whole") + Raw.frame(0, "stray")),
        ("new text frame inside a fragmented message", Raw.frame(1, "par", fin=False) + Raw.frame(1, "new")),
    )
    for name, data in cases:
        raw = Raw(port, ca)
        raw.handshake()
        raw.send(data)
        if name == "continuation after a whole message":
            check(raw.read_text() == "echo:whole", name + ": the whole message is answered")
        header, opcode, payload = raw.read_frame()
        check(opcode == 8 and payload == b"\x03\xea", "%s: close %r %r" % (name, header, payload))
        raw.expect_closed()
    # A ping of 125 bytes is still answered.
    raw = Raw(port, ca)
    raw.handshake()
    raw.send(Raw.frame(9, "q" * 125))
    _, opcode, payload = raw.read_frame()
    check(opcode == 10 and payload == b"q" * 125, "pong of 125 bytes")


async def close_echo(port, ca):
    for code, reason in ((1000, b""), (1001, b"bye"), (4321, b"page closed")):
        raw = Raw(port, ca)
        raw.handshake()
        raw.send(Raw.frame(8, struct.pack(">H", code) + reason))
        header, opcode, payload = raw.read_frame()
        check(opcode == 8 and payload == struct.pack(">H", code), "close %d echoed: %r %r" % (code, header, payload))
        raw.expect_closed()
    async with connect(port, ca) as ws:
        check(await request(ws, "hi") == "echo:hi", "served")
        await ws.close(code=4000, reason="done")
        check(ws.close_rcvd is not None and ws.close_rcvd.code == 4000, "websockets close echoed: %r" % ws.close_rcvd)
    # A code no endpoint may send (1005) is a protocol error.
    raw = Raw(port, ca)
    raw.handshake()
    raw.send(Raw.frame(8, struct.pack(">H", 1005)))
    _, opcode, payload = raw.read_frame()
    check(opcode == 8 and payload == b"\x03\xea", "1005 answered with 1002: %r" % payload)


async def idle_ping(port, ca):
    # Server limits for this scenario: ping after a fraction of a second of silence, and the
    # pong due a fraction of a second later.
    live = Raw(port, ca)
    live.handshake()
    dead = Raw(port, ca)
    dead.handshake()
    for turn in range(3):  # answering keeps the connection, ping after ping
        _, opcode, payload = live.read_frame()
        check(opcode == 9, "ping %d on an idle connection, got opcode %d" % (turn, opcode))
        live.send(Raw.frame(10, payload))
    def next_answering_pings():
        while True:
            _, opcode, payload = live.read_frame()
            if opcode != 9:
                return opcode, payload
            live.send(Raw.frame(10, payload))

    live.send(Raw.frame(1, "alive"))
    check(next_answering_pings() == (1, b"echo:alive"), "answering client still served")
    live.send(Raw.frame(8, struct.pack(">H", 1000)))  # it would stop answering from here on
    check(next_answering_pings()[0] == 8, "close answered")
    _, opcode, _ = dead.read_frame()
    check(opcode == 9, "the silent client is pinged too")
    dead.expect_closed()  # ...and dropped when no pong comes
    async with connect(port, ca, ping_interval=None) as ws:  # websockets answers pings itself
        check(await request(ws, "one") == "echo:one", "websockets client served")
        answered = []
        library_pong = ws.pong

        async def counting_pong(data=b""):
            answered.append(data)
            await library_pong(data)

        ws.pong = counting_pong
        for _ in range(int(GUARD / 0.02)):
            if len(answered) >= 2:
                break
            await asyncio.sleep(0.02)
        check(len(answered) >= 2, "websockets client pinged twice, answered %d" % len(answered))
        check(await request(ws, "two") == "echo:two", "websockets client kept")


async def handler_failure(port, ca):
    async with connect(port, ca) as ws:
        await ws.send("throw")
        try:
            await asyncio.wait_for(ws.recv(), GUARD)
            raise AssertionError("connection survived a failing handler")
        except websockets.exceptions.ConnectionClosed:
            pass
    async with connect(port, ca) as ws:
        check(await request(ws, "next") == "echo:next", "server goes on")


# --- scenarios against the service program (tests/service/ServiceProcessTest.cpp) ------------

async def going_away(port, ca):
    """Says "ready" once connected; the test then stops the service, which must send 1001."""
    ws = await connect(port, ca)
    check(json.loads(await request(ws, '{"type":"session"}'))["type"] == "error", "the service answers")
    raw = Raw(port, ca)
    raw.handshake()
    print("ready", flush=True)
    await expect_going_away(ws, "websockets client")
    header, opcode, payload = raw.read_frame()
    check(opcode == 8 and payload == b"\x03\xe9", "raw close frame on stop: %r %r" % (header, payload))
    raw.expect_closed()


def set_allowed_origins(ini, value):
    with open(ini, encoding="utf-8") as f:
        lines = [l for l in f.read().splitlines() if not l.lower().startswith("allowed_origins")]
    if value is not None:
        lines.append("allowed_origins=" + value)
    with open(ini, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


async def handshake_status(port, ca, origin):
    try:
        async with connect(port, ca, origin=origin) as ws:
            reply = json.loads(await request(ws, '{"type":"session"}'))
            check(reply == {"type": "error", "message": "Campo route nao encontrado."}, "reply %r" % reply)
            return 101
    except websockets.exceptions.InvalidStatusCode as e:
        return e.status_code


async def origins_from_ini(port, ca, ini):
    """The INI starts with allowed_origins=https://a.example; each change counts at the next handshake."""
    a, b = "https://a.example", "https://b.example"
    check(await handshake_status(port, ca, b) == 403, "b refused at first")
    check(await handshake_status(port, ca, a) == 101, "a allowed at first")
    set_allowed_origins(ini, b)
    check(await handshake_status(port, ca, b) == 101, "b allowed after the change")
    check(await handshake_status(port, ca, a) == 403, "a refused after the change")
    set_allowed_origins(ini, None)
    check(await handshake_status(port, ca, a) == 101, "any origin once the key is gone")


def main():
    scenario, port, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    asyncio.run(globals()[scenario](port, ca, *sys.argv[4:]))
    print("ok")


if __name__ == "__main__":
    main()
