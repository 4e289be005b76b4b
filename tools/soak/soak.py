#!/usr/bin/env python3
"""Soak benchmark: mixed traffic against a real zo-engine-server for a long time.

Starts zo-engine-server on a generated test pack (or a given model folder) on 127.0.0.1 and
keeps a few clients busy with a weighted mix of requests: blocking and streamed native
generation, OpenAI chat (blocking and streamed) and completions, Ollama chat, Anthropic
messages, stepwise requests that are cancelled, streams whose client vanishes after the first
event, malformed requests (bad JSON, wrong content type, unknown routes, over-long headers, raw
garbage), metadata routes, and every few minutes a reload of the served model in place. Every
reply is checked against the statuses its kind may answer; anything else is an error of that
kind, listed with the first reply body seen for it.

Every minute it prints, per route, the count, p50 and p99 latency and the errors, and the
server's resident memory. At the end it prints (and with --json writes) the summary and checks
the acceptance figures: the server never died, no unexplained error, resident memory after the
warm-up (as medians of three minutes) stays within 10 %, and the p50/p99 of each route in the
last part of the run stay within a factor of the first part's.

    python3 tools/soak/soak.py --build build                # one hour, 4 clients
    python3 tools/soak/soak.py --build build --minutes 5 --clients 2 --json /tmp/soak.json

Two further mixes load what a server meets when it is over-subscribed:
  --mix over-pool: long chats and streams (100-400 output tokens) from every client, on a KV
      pool too small to hold them all at once (--server-args "--total-blocks 64"): requests
      that each fit alone must all finish, through preemption;
  --mix slow-peer: the default mix while --idle-peers keep-alive connections sit silent after
      one request (all from 127.0.0.2) and --slow-uploads clients send request bodies at
      --upload-rate bytes/s (from 127.0.0.3-6): none of them may slow the other clients.
  --mix hostile: the default mix's clients (and, when grpcio is importable, a gRPC client
      calling Health and Generate) are the well-behaved ones while hostile loops run beside
      them; --hostile CASE,... picks the cases (default: all):
        stepwise     every --stepwise-every seconds --stepwise-burst stepwise submissions
                     (POST /v1/requests nobody steps), past the server's stepwise bounds;
        idle-conns   --idle-conns keep-alive connections (from 127.0.0.2) that make one request
                     and go silent, past the server's connection caps, with the server started
                     under RLIMIT_NOFILE --nofile;
        grpc-silent  --grpc-silent TCP connections to the gRPC port that never send the HTTP/2
                     preface, each opened again once the server closes it;
        grpc-idle    --grpc-idle connections to the gRPC port that send the preface and an empty
                     SETTINGS frame and then nothing (admitted, never calling), each opened again
                     once the server closes it;
        grpc-streams every --streams-every seconds one raw gRPC connection opens --open-streams
                     Health streams it never ends (HEADERS without END_STREAM), then goes silent
                     until the server closes it or 20 s pass;
        grpc-reset   every --reset-every seconds one raw gRPC connection sends --resets HEADERS
                     and RST_STREAM pairs and must get GOAWAY ENHANCE_YOUR_CALM;
        embed-long   every --embed-every seconds 64 lists of 7,600 ids to embeddings, under a
                     server embedding timeout of --embed-timeout-ms; every other one is
                     abandoned by its client after a second.
        template     every --template-every seconds a load of a copy of a small Llama pack whose
                     own chat template is hostile (nested 10,000 deep, a macro, range(10^10),
                     a string repeated 10^10 times, loops of 20,000 x 20,000): the load is
                     refused, or the model loads and a chat to it is refused, then unloaded.
      Refusals and closes of hostile requests are expected: they are counted per case (sent,
      refused, closed by the server, answered, other) and only "other" is a failure. Each
      minute prints the resident memory (its floor over the minute's once-a-second samples, and
      its peak) and the count, p50 and p95 of the well-behaved requests.
      The verdict counts the well-behaved clients' failures, and the resident memory and
      well-behaved p50 at the end (median of the last three minutes) must not pass those of
      minute --reference-minute (5; median with its neighbours) by more than 10 %. Samples taken
      while a reload is under way are left out.
      While the stepwise case runs, a reload refused with 409 "requests_in_flight" (abandoned
      stepwise work holds a replace off by design) and a well-behaved submission refused with
      429 "stepwise_limit" (the bound is the model's, shared by every client) count as the
      case's, not as failures.

    taskset -c 12 ~/.cache/zo-engine/python-env/bin/python tools/soak/soak.py --build build \
        --mix hostile --minutes 30 --server-cores 13-14 --reload-every 240

Exit status: 0 when every check passed, 1 otherwise. Loopback only; bounded in time.
"""
import argparse
import atexit
import collections
import http.client
import json
import os
import random
import resource
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from server_process import free_port, stop_server, wait_ready  # noqa: E402

# ---- traffic --------------------------------------------------------------------------------

JSON = {"content-type": "application/json"}


class Client:
    """One keep-alive HTTP connection to the server, reopened after any failure."""

    def __init__(self, port, timeout):
        self.port = port
        self.timeout = timeout
        self.conn = None
        self.last_body = b""

    def request(self, method, path, body=None, headers=None, read=True):
        if self.conn is None:
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        try:
            self.conn.request(method, path, body=data, headers=headers or {})
            resp = self.conn.getresponse()
            if not read:
                return resp
            payload = resp.read()
            if resp.getheader("connection", "").lower() == "close":
                self.close()
            self.last_body = payload
            return resp.status, payload
        except Exception:
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def raw_exchange(port, data, timeout):
    """Sends raw bytes on a fresh connection, half-closes it and reads the reply until close."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        try:
            s.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the server answered and closed already
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk


def error_code(payload):
    try:
        return json.loads(payload).get("error", {}).get("code")
    except (ValueError, AttributeError):
        return None


def tokens(rng, n):
    return [rng.randrange(3, 200) for _ in range(n)]


def op_generate(ctx, rng):
    body = {"input_tokens": tokens(rng, rng.randrange(1, 64)), "max_output_tokens": rng.randrange(1, 24)}
    status, _ = ctx.client.request("POST", "/v1/generate", body, JSON)
    return status, {200}


def op_generate_stream(ctx, rng):
    body = {"input_tokens": tokens(rng, rng.randrange(1, 32)), "max_output_tokens": rng.randrange(1, 24)}
    status, payload = ctx.client.request("POST", "/v1/generate/stream", body, JSON)
    return status, {200}


def op_chat(ctx, rng):
    stream = rng.random() < 0.5
    body = {"model": ctx.model_id, "stream": stream, "max_tokens": rng.randrange(1, 24),
            "messages": [{"role": "system", "content": "You are terse."},
                         {"role": "user", "content": "Say something about %d." % rng.randrange(1000)}]}
    status, _ = ctx.client.request("POST", "/v1/chat/completions", body, JSON)
    return status, {200}


def op_completion(ctx, rng):
    body = {"model": ctx.model_id, "prompt": "Once upon a time %d" % rng.randrange(1000),
            "max_tokens": rng.randrange(1, 24), "stream": rng.random() < 0.3}
    status, _ = ctx.client.request("POST", "/v1/completions", body, JSON)
    return status, {200}


def op_ollama_chat(ctx, rng):
    body = {"model": ctx.model_id, "stream": rng.random() < 0.5, "options": {"num_predict": rng.randrange(1, 16)},
            "messages": [{"role": "user", "content": "hello %d" % rng.randrange(1000)}]}
    status, _ = ctx.client.request("POST", "/api/chat", body, JSON)
    return status, {200}


def op_anthropic(ctx, rng):
    body = {"model": ctx.model_id, "max_tokens": rng.randrange(1, 16),
            "messages": [{"role": "user", "content": "hi %d" % rng.randrange(1000)}]}
    status, _ = ctx.client.request("POST", "/v1/messages", body, JSON)
    return status, {200}


def op_submit_cancel(ctx, rng):
    body = {"input_tokens": tokens(rng, 16), "max_output_tokens": 64}
    status, payload = ctx.client.request("POST", "/v1/requests", body, JSON)
    if status == 429 and ctx.hostile is not None and "stepwise" in ctx.hostile.cases and \
            error_code(payload) == "stepwise_limit":
        ctx.hostile.count("stepwise", "well_behaved_refused")
        return status, {429}
    if status != 201:
        return status, {201}
    request_id = json.loads(payload).get("request_id")
    status, _ = ctx.client.request("POST", "/v1/requests/%s/cancel" % request_id, {}, JSON)
    # Cancelling a request that already finished is refused; both are answers, not faults.
    return status, {200, 404, 409}


def op_vanishing_client(ctx, rng):
    """A streamed request whose client reads the head and goes away."""
    c = Client(ctx.port, ctx.timeout)
    body = {"input_tokens": tokens(rng, 8), "max_output_tokens": 200}
    resp = c.request("POST", "/v1/generate/stream", body, JSON, read=False)
    status = resp.status
    c.close()
    return status, {200}


MALFORMED = [
    ("POST", "/v1/generate", b"{not json", JSON, {400}),
    ("POST", "/v1/chat/completions", b'{"messages": 5}', JSON, {400, 422}),
    ("POST", "/v1/generate", b'{"input_tokens": [1]}', {"content-type": "text/plain"}, {415}),
    ("GET", "/no/such/route", None, {}, {404}),
    ("POST", "/v1/embeddings", b'{"input": {"text": "x"}}', JSON, {400, 422}),
    ("POST", "/v1/completions", b'{"prompt": "x", "n": 3}', JSON, {400}),
]


def op_malformed(ctx, rng):
    if rng.random() < 0.3:
        kind = rng.randrange(3)
        if kind == 0:
            data = b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 100000 + b"\r\n\r\n"
            allowed = (b"HTTP/1.1 431", b"")
            try:
                reply = raw_exchange(ctx.port, data, ctx.timeout)
            except (ConnectionResetError, BrokenPipeError):
                return 0, {0}  # refused while the header was still being sent
            ctx.client.last_body = reply[:200]
            return (0 if reply.startswith(allowed[0]) or not reply else -1), {0}
        elif kind == 1:
            data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400)))
            allowed = (b"HTTP/1.1 400", b"HTTP/1.1 404", b"HTTP/1.1 405", b"HTTP/1.1 501", b"")
        else:
            data = b"POST /v1/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" \
                   b"Transfer-Encoding: chunked\r\n\r\nzz\r\n"
            allowed = (b"HTTP/1.1 400", b"")
        reply = raw_exchange(ctx.port, data, ctx.timeout)
        ctx.client.last_body = reply[:200]
        return (0 if any(reply.startswith(a) for a in allowed if a) or (not reply and b"" in allowed) else -1), {0}
    method, path, body, headers, allowed = rng.choice(MALFORMED)
    status, _ = ctx.client.request(method, path, body, headers)
    return status, allowed


def op_meta(ctx, rng):
    path = rng.choice(["/health", "/v1/models", "/v1/runtime", "/api/tags", "/metrics"])
    status, _ = ctx.client.request("GET", path)
    return status, {200}


OPS = [  # (route label, weight, function)
    ("generate", 20, op_generate),
    ("generate_stream", 10, op_generate_stream),
    ("chat", 20, op_chat),
    ("completions", 8, op_completion),
    ("ollama_chat", 6, op_ollama_chat),
    ("anthropic", 6, op_anthropic),
    ("submit_cancel", 6, op_submit_cancel),
    ("vanishing_client", 4, op_vanishing_client),
    ("malformed", 10, op_malformed),
    ("meta", 10, op_meta),
]

def op_long_chat(ctx, rng):
    """A chat or stream far longer than the default mix's: with many clients on a small KV pool
    the requests outgrow the pool together, each fitting alone."""
    stream = rng.random() < 0.5
    body = {"model": ctx.model_id, "stream": stream, "max_tokens": rng.randrange(100, 400),
            "messages": [{"role": "user", "content": "Tell a long story about %d." % rng.randrange(1000)}]}
    status, payload = ctx.client.request("POST", "/v1/chat/completions", body, JSON)
    # A stream that ends with an error event still answered 200: that is a failure too.
    if status == 200 and stream and b'"error"' in payload:
        ctx.client.last_body = payload[-300:]
        return -1, {200}
    return status, {200}


def op_long_generate(ctx, rng):
    body = {"input_tokens": tokens(rng, rng.randrange(16, 200)), "max_output_tokens": rng.randrange(100, 400),
            "sampling": {"ignore_eos": True}}
    status, payload = ctx.client.request("POST", "/v1/generate", body, JSON)
    if status == 200 and b'"status":"finished"' not in payload:
        ctx.client.last_body = payload[:300]
        return -1, {200}
    return status, {200}


OVER_POOL_OPS = [
    ("long_chat", 50, op_long_chat),
    ("long_generate", 50, op_long_generate),
]

# ---- peers that hold connections ------------------------------------------------------------


def idle_peer_loop(port, source, stop, stats):
    """One keep-alive connection from `source` that makes one request and goes silent; opened
    again whenever the server closes it (as a client that keeps a pool of idle connections)."""
    while not stop.is_set():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0)) as s:
                s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                s.recv(4096)
                s.settimeout(1.0)
                while not stop.is_set():
                    try:
                        if not s.recv(4096):
                            break  # closed by the server: reconnect
                    except socket.timeout:
                        continue
        except OSError:
            stats.record("idle_peer", 0.0)
            stop.wait(0.5)


def slow_upload_loop(port, source, rate, stop, stats):
    """Posts a 64 KiB body at `rate` bytes per second, again and again."""
    body = json.dumps({"text": "x" * 65000}).encode()
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0)) as s:
                s.sendall(b"POST /v1/tokenize HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(body))
                step = max(1, rate // 10)
                for i in range(0, len(body), step):
                    if stop.is_set():
                        return
                    s.sendall(body[i:i + step])
                    time.sleep(step / rate)
                s.recv(4096)
            stats.record("slow_upload", time.monotonic() - t0)
        except OSError:
            stats.record("slow_upload", time.monotonic() - t0)
            stop.wait(0.5)


# ---- hostile loops --------------------------------------------------------------------------

HOSTILE_CASES = ("stepwise", "idle-conns", "grpc-silent", "grpc-idle", "grpc-streams", "grpc-reset", "embed-long",
                 "template")
HOSTILE_OUTCOMES = ("sent", "refused", "closed", "answered", "other")


class HostileStats:
    """Outcomes of the hostile loops per case, for the whole run and for the current minute.
    "sent" counts attempts; "refused" answers that turn them away (429, 503, a status other
    than 2xx, a failed connect); "closed" connections the server closed; "answered" 2xx
    answers; "other" anything unexpected, with the first sample kept."""

    def __init__(self, cases):
        self.cases = set(cases)
        self.lock = threading.Lock()
        self.total = collections.Counter()
        self.minute = collections.Counter()
        self.samples = {}

    def count(self, case, outcome, n=1, sample=None):
        with self.lock:
            self.total[(case, outcome)] += n
            self.minute[(case, outcome)] += n
            if sample is not None:
                self.samples.setdefault((case, outcome), sample[:300])

    def roll(self):
        with self.lock:
            out = {"%s/%s" % k: v for k, v in sorted(self.minute.items())}
            self.minute = collections.Counter()
        return out

    def table(self):
        with self.lock:
            return {case: {o: self.total[(case, o)] for o in sorted({o for c, o in self.total if c == case})}
                    for case in sorted(self.cases)}


def http_status(reply):
    """The status of a raw HTTP/1.1 reply's first line, 0 when there is none."""
    parts = reply.split(b" ", 2)
    return int(parts[1]) if len(parts) >= 2 and reply.startswith(b"HTTP/1.") and parts[1].isdigit() else 0


def stepwise_loop(port, every, burst, stop, hstats):
    """Every `every` seconds, submits `burst` stepwise requests nobody steps, reads or cancels, as
    fast as they are answered: more than the server's stepwise bounds hold. (The steps of other
    clients' work carry them along, so they end or expire.)"""
    c = Client(port, 30)
    rng = random.Random(7)
    body = {"input_tokens": tokens(rng, 64), "max_output_tokens": 512, "sampling": {"ignore_eos": True}}
    n = 0
    while not stop.wait(every if n % burst == 0 else 0):
        if n % burst == 0:
            # The connection sat idle since the last burst, long enough for the server to have
            # closed it to make room for others: a fresh one per burst.
            c.close()
        n += 1
        hstats.count("stepwise", "sent")
        try:
            status, payload = c.request("POST", "/v1/requests", body, JSON)
        except (ConnectionError, http.client.HTTPException, OSError) as e:
            hstats.count("stepwise", "other", sample=repr(e))
            continue
        if status == 201:
            hstats.count("stepwise", "answered")
        elif status == 429 and error_code(payload) == "stepwise_limit":
            hstats.count("stepwise", "refused")
        else:
            hstats.count("stepwise", "other", sample="%d %s" % (status, payload[:200]))
    c.close()


def connection_pool_loop(case, port, source, count, hello, reopen_rate, stop, hstats):
    """Keeps `count` connections from `source` open: each sends `hello` (nothing for a silent
    one), reads what comes back and then sits silent. One the server closes is counted and
    opened again, at most `reopen_rate` per second, so the loop cannot spin."""
    import select
    socks = {}  # fd -> socket
    poller = select.poll()
    budget, refill_at = float(count), time.monotonic()

    def close(fd):
        poller.unregister(fd)
        socks.pop(fd).close()

    try:
        while not stop.is_set():
            now = time.monotonic()
            budget = min(float(count), budget + (now - refill_at) * reopen_rate)
            refill_at = now
            while len(socks) < count and budget >= 1 and not stop.is_set():
                budget -= 1
                hstats.count(case, "sent")
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=5, source_address=(source, 0))
                    if hello:
                        s.sendall(hello)
                except OSError as e:
                    hstats.count(case, "refused", sample=repr(e))
                    break
                s.setblocking(False)
                socks[s.fileno()] = s
                poller.register(s.fileno(), select.POLLIN)
            for fd, _ in poller.poll(200):
                try:
                    data = socks[fd].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    hstats.count(case, "closed")
                    close(fd)
                elif hello and data.startswith(b"HTTP/1."):
                    status = http_status(data)
                    if 200 <= status < 300:
                        hstats.count(case, "answered")
                    else:
                        hstats.count(case, "refused", sample=data[:200].decode("latin-1"))
                        close(fd)
    finally:
        for s in socks.values():
            s.close()


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
H2_GOAWAY, H2_ENHANCE_YOUR_CALM = 7, 11
# HPACK: :method POST, :scheme http (indexed), then :path, content-type and te as literals
# without indexing.
HEALTH_HEADERS = (b"\x83\x86" + b"\x04" + bytes([29]) + b"/zo_engine.v1.ZoEngine/Health" +
                  b"\x0f\x10" + bytes([16]) + b"application/grpc" + b"\x00\x02te\x08trailers")


def goaway_codes(data):
    """The error codes of the GOAWAY frames in a run of HTTP/2 frames (a cut-off tail ignored)."""
    codes, at = [], 0
    while at + 9 <= len(data):
        length = int.from_bytes(data[at:at + 3], "big")
        kind = data[at + 3]
        payload = data[at + 9:at + 9 + length]
        if len(payload) < length:
            break
        if kind == H2_GOAWAY and length >= 8:
            codes.append(int.from_bytes(payload[4:8], "big"))
        at += 9 + length
    return codes


def reset_flood_loop(port, every, resets, stop, hstats):
    """Every `every` seconds, one connection opens and cancels `resets` Health streams as fast as
    it can: the server must answer GOAWAY ENHANCE_YOUR_CALM and close it."""
    burst = [H2_PREFACE, h2_frame(4, 0, 0)]
    for i in range(resets):
        stream = 2 * i + 1
        burst.append(h2_frame(1, 4, stream, HEALTH_HEADERS))           # HEADERS, END_HEADERS
        burst.append(h2_frame(3, 0, stream, struct.pack(">I", 8)))     # RST_STREAM CANCEL
    burst = b"".join(burst)
    while not stop.wait(every):
        hstats.count("grpc-reset", "sent")
        got, closed = b"", False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=15) as conn:
                try:
                    conn.sendall(burst)
                except OSError:
                    pass  # closed while still sending
                until = time.monotonic() + 30
                while time.monotonic() < until and len(got) < (1 << 22):
                    try:
                        data = conn.recv(65536)
                    except socket.timeout:
                        break
                    except OSError:
                        closed = True
                        break
                    if not data:
                        closed = True
                        break
                    got += data
        except OSError as e:
            hstats.count("grpc-reset", "refused", sample=repr(e))
            continue
        if closed and H2_ENHANCE_YOUR_CALM in goaway_codes(got):
            hstats.count("grpc-reset", "closed")
        else:
            hstats.count("grpc-reset", "other", sample="closed=%s goaway=%s" % (closed, goaway_codes(got)))


def grpc_open_streams_loop(port, every, streams, stop, hstats):
    """Every `every` seconds, one connection opens `streams` Health streams and never ends them,
    then sits silent: what they hold must be bounded and given back when the connection goes."""
    burst = [H2_PREFACE, h2_frame(4, 0, 0)]
    for i in range(streams):
        burst.append(h2_frame(1, 4, 2 * i + 1, HEALTH_HEADERS))  # HEADERS, END_HEADERS, no END_STREAM
    burst = b"".join(burst)
    while not stop.wait(every):
        hstats.count("grpc-streams", "sent")
        closed = False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as conn:
                try:
                    conn.sendall(burst)
                except OSError:
                    closed = True
                until = time.monotonic() + 20
                while not closed and time.monotonic() < until and not stop.is_set():
                    try:
                        data = conn.recv(65536)
                    except socket.timeout:
                        continue
                    except OSError:
                        closed = True
                        break
                    if not data:
                        closed = True
        except OSError as e:
            hstats.count("grpc-streams", "refused", sample=repr(e))
            continue
        hstats.count("grpc-streams", "closed" if closed else "answered")


# Chat templates a checkpoint might ship to take a server down: each is refused when the model
# loads, or renders into a refusal of the chat within the interpreter's bounds.
HOSTILE_TEMPLATES = (
    ("nested", "{{ " + "(" * 10000 + "1" + ")" * 10000 + " }}"),
    ("macro", "{% macro turn(m) %}{{ m.content }}{% endmacro %}{% for m in messages %}{{ turn(m) }}{% endfor %}"),
    ("range", "{% for i in range(10000000000) %}x{% endfor %}"),
    ("repeat", "{{ 'a' * 10000000000 }}"),
    ("loops", "{% for i in range(20000) %}{% for j in range(20000) %}x{% endfor %}{% endfor %}"),
)


def template_loop(port, every, pack, stop, hstats):
    """Every `every` seconds, loads a copy of `pack` (a Llama pack, whose checkpoint template
    replaces the family's format) carrying the next hostile template under a new id, beside the
    served model; a load the server takes is followed by a chat to it and an unload."""
    c = Client(port, 120)
    n = 0
    while not stop.wait(every):
        c.close()  # idle since the last load: a fresh connection, as for the bursts above
        name, text = HOSTILE_TEMPLATES[n % len(HOSTILE_TEMPLATES)]
        n += 1
        model_id = "hostile-%d" % n
        folder = os.path.join(os.path.dirname(pack), model_id)
        shutil.copytree(pack, folder)
        with open(os.path.join(folder, "chat_template.jinja"), "w") as f:
            f.write(text)
        hstats.count("template", "sent")
        try:
            # Beside the served model, never in its place; a load waits while another load runs (409).
            load = {"model_id": model_id, "model_path": folder, "load_mode": "add", "make_default": False}
            for _ in range(100):
                status, body = c.request("POST", "/v1/model/load", load, JSON)
                if status != 409 or error_code(body) not in ("requests_in_flight", "model_loading"):
                    break
                time.sleep(0.05)
            if status == 409:
                hstats.count("template", "held_off")
            elif status == 422:
                hstats.count("template", "refused")
            elif status == 200:
                chat = {"model": model_id, "messages": [{"role": "user", "content": "hi"}], "max_tokens": 4}
                cstatus, cbody = c.request("POST", "/v1/chat/completions", chat, JSON)
                if cstatus == 400:
                    hstats.count("template", "refused")
                else:
                    hstats.count("template", "other", sample="%s chat %d %s" % (name, cstatus, cbody[:200]))
                c.request("POST", "/v1/model/unload", {"model_id": model_id}, JSON)
            else:
                hstats.count("template", "other", sample="%s load %d %s" % (name, status, body[:200]))
        except (ConnectionError, http.client.HTTPException, OSError) as e:
            c.close()
            hstats.count("template", "other", sample="%s %r" % (name, e))
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    c.close()


def embed_long_loop(port, every, timeout_ms, stop, hstats):
    """Every `every` seconds, 64 lists of 7,600 ids to embeddings: past the server's embedding
    timeout it is refused with 503; every other one its client drops after a second."""
    lists = [[11 + (i + j) % 500 for i in range(7600)] for j in range(64)]
    body = json.dumps({"model": "soak", "input": lists}).encode()
    head = (b"POST /v1/embeddings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
    n = 0
    while not stop.wait(every):
        n += 1
        abandon = n % 2 == 0
        hstats.count("embed-long", "sent")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(head + body)
                if abandon:
                    time.sleep(1.0)
                    hstats.count("embed-long", "abandoned")
                    continue
                s.settimeout(timeout_ms / 1000.0 + 60)
                reply = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    reply += chunk
        except OSError as e:
            hstats.count("embed-long", "other", sample=repr(e))
            continue
        status = http_status(reply)
        if status == 503 and b"timed out" in reply:
            hstats.count("embed-long", "refused")
        elif status == 200:
            hstats.count("embed-long", "answered")
        else:
            hstats.count("embed-long", "other", sample=reply[:300].decode("latin-1"))


def grpc_stubs(folder):
    """Python stubs of the server's gRPC service, written into `folder`; None when grpcio or its
    protoc is missing."""
    try:
        import grpc  # noqa: F401
        from grpc_tools import protoc
    except ImportError:
        return None
    proto_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../src/server/grpc")
    if protoc.main(["protoc", "-I" + proto_dir, "--python_out=" + folder, "--grpc_python_out=" + folder,
                    "zo_engine.proto"]) != 0:
        return None
    sys.path.insert(0, folder)
    import zo_engine_pb2
    import zo_engine_pb2_grpc
    return zo_engine_pb2, zo_engine_pb2_grpc


def grpc_client_loop(address, stubs, seed, stats, stop, timeout):
    """A well-behaved gRPC client: Health and short Generate calls over one channel."""
    import grpc
    pb, pb_grpc = stubs
    rng = random.Random(seed)
    channel = grpc.insecure_channel(address, options=[("grpc.enable_http_proxy", 0)])
    stub = pb_grpc.ZoEngineStub(channel)
    while not stop.is_set():
        health = rng.random() < 0.3
        route = "grpc_health" if health else "grpc_generate"
        t0 = time.monotonic()
        error = None
        try:
            if health:
                stub.Health(pb.HealthRequest(), timeout=timeout)
            else:
                stub.Generate(pb.GenerateRequest(input_tokens=tokens(rng, rng.randrange(1, 32)),
                                                 max_output_tokens=rng.randrange(1, 16)), timeout=timeout)
        except grpc.RpcError as e:
            code = e.code()
            # A replace in place answers UNAVAILABLE for a moment, as HTTP answers 503.
            if not (code == grpc.StatusCode.UNAVAILABLE and RELOADING.is_set()):
                error = "grpc_%s" % code.name
                body = (e.details() or "").encode()
        stats.record(route, time.monotonic() - t0, error, body if error else b"")
    channel.close()


# ---- bookkeeping ----------------------------------------------------------------------------


# Routes whose latency is not a well-behaved request's: the reload (an operator's action that
# takes seconds) and the slow-peer mix's peers.
NOT_WELL_BEHAVED = {"model_reload", "idle_peer", "slow_upload"}


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.minute = collections.defaultdict(list)  # route -> latencies (s) this minute
        self.errors = collections.Counter()          # (route, kind) -> count, whole run
        self.samples = {}                            # (route, kind) -> the first reply body
        self.minute_errors = collections.Counter()
        self.history = []                            # one record per minute

    def record(self, route, seconds, error=None, body=b""):
        with self.lock:
            self.minute[route].append(seconds)
            if error:
                self.samples.setdefault((route, error), body[:300].decode("utf-8", "replace"))
                self.errors[(route, error)] += 1
                self.minute_errors[(route, error)] += 1

    def roll(self, minute, rss_kib):
        with self.lock:
            routes = {}
            for route, lat in sorted(self.minute.items()):
                lat.sort()
                routes[route] = {"count": len(lat), "p50_ms": 1000 * pct(lat, 50), "p99_ms": 1000 * pct(lat, 99)}
            errors = {"%s/%s" % k: v for k, v in self.minute_errors.items()}
            mine = sorted(x for route, lat in self.minute.items() if route not in NOT_WELL_BEHAVED for x in lat)
            well_behaved = {"count": len(mine), "p50_ms": 1000 * pct(mine, 50), "p95_ms": 1000 * pct(mine, 95)}
            self.minute = collections.defaultdict(list)
            self.minute_errors = collections.Counter()
        record = {"minute": minute, "rss_kib": rss_kib, "routes": routes, "errors": errors,
                  "well_behaved": well_behaved}
        self.history.append(record)
        return record


def pct(sorted_values, p):
    if not sorted_values:
        return 0.0
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Ctx:
    pass


def client_loop(ctx, seed, stats, stop, ops):
    rng = random.Random(seed)
    ctx = Ctx.__new__(Ctx)
    ctx.__dict__.update(base_ctx.__dict__)
    ctx.client = Client(ctx.port, ctx.timeout)
    weights = [w for _, w, _ in ops]
    while not stop.is_set():
        route, _, fn = rng.choices(ops, weights)[0]
        t0 = time.monotonic()
        reloading = RELOADING.is_set()
        try:
            status, allowed = fn(ctx, rng)
            if status == 503 and (reloading or RELOADING.is_set()):
                allowed = allowed | {503}
            error = None if status in allowed else "status_%d" % status
        except socket.timeout:
            error = "timeout"
        except (ConnectionError, http.client.HTTPException, OSError) as e:
            error = type(e).__name__
            ctx.client.last_body = repr(e).encode()
        stats.record(route, time.monotonic() - t0, error, ctx.client.last_body if error else b"")
    ctx.client.close()


RELOADING = threading.Event()


def reload_loop(stats, stop, period):
    """Reloads the served model in place (same id and folder) every `period` seconds.

    A replace is refused while stepwise requests are unfinished (409), so it is retried for a
    while. Requests that meet the swap may be answered 503; those count as explained.
    """
    c = Client(base_ctx.port, 120)
    while not stop.wait(period):
        # The connection sat idle for `period`, longer than the server keeps idle connections
        # open: a fresh one per reload, so a reload never meets a connection the server closed.
        c.close()
        t0 = time.monotonic()
        error = None
        RELOADING.set()
        try:
            for _ in range(100):
                status, body = c.request("POST", "/v1/model/load",
                                         {"model_id": base_ctx.model_id, "model_path": base_ctx.pack}, JSON)
                if status != 409:
                    break
                time.sleep(0.05)
            error = None if status == 200 else "load_%d" % status
            hostile = base_ctx.hostile
            if status == 409 and hostile is not None and "stepwise" in hostile.cases and \
                    error_code(body) == "requests_in_flight":
                hostile.count("stepwise", "held_off_reload")
                error = None
        except (ConnectionError, http.client.HTTPException, OSError) as e:
            error = type(e).__name__
            c.last_body = repr(e).encode()
        finally:
            time.sleep(0.5)  # requests that started during the swap finish
            RELOADING.clear()
        stats.record("model_reload", time.monotonic() - t0, error, c.last_body if error else b"")


# ---- server ---------------------------------------------------------------------------------






def main():
    # SIGTERM ends the run like an exception, so the exit handlers stop the server and remove
    # the generated pack.
    signal.signal(signal.SIGTERM, lambda signum, _frame: sys.exit(128 + signum))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build", help="build folder with the server and make_test_pack")
    ap.add_argument("--server", help="the server program (default: BUILD/src/server/zo-engine-server)")
    ap.add_argument("--pack", help="model folder to serve (default: a generated qwen3 test pack)")
    ap.add_argument("--minutes", type=float, default=60.0)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--warmup-minutes", type=float, default=None, help="default: a tenth of the run, at least 1")
    ap.add_argument("--reload-every", type=float, default=300.0, help="seconds between model reloads (0: none)")
    ap.add_argument("--timeout", type=float, default=60.0, help="per-request socket timeout, seconds")
    ap.add_argument("--routes", help="comma-separated route labels to send (default: the whole mix)")
    ap.add_argument("--json", help="write the summary here")
    ap.add_argument("--mix", choices=["default", "over-pool", "slow-peer", "hostile"], default="default")
    ap.add_argument("--server-args", default="", help="further server options, split on spaces")
    ap.add_argument("--idle-peers", type=int, default=1024, help="slow-peer mix: idle keep-alive connections")
    ap.add_argument("--slow-uploads", type=int, default=600, help="slow-peer mix: clients uploading slowly")
    ap.add_argument("--upload-rate", type=int, default=8192, help="slow-peer mix: upload bytes per second")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--server-cores", help="taskset core list for the server (default: not pinned)")
    ap.add_argument("--reference-minute", type=int, default=5,
                    help="the minute the last one's RSS and well-behaved p50 are held to (within 10 %%)")
    hostile = ap.add_argument_group("hostile mix")
    hostile.add_argument("--hostile", help="comma-separated cases (implies --mix hostile; default: all of " +
                         ",".join(HOSTILE_CASES) + ")")
    hostile.add_argument("--nofile", type=int, default=1024,
                         help="the server's RLIMIT_NOFILE (soft and hard) with idle-conns (0: unchanged)")
    hostile.add_argument("--idle-conns", type=int, default=1100, help="idle keep-alive connections held")
    hostile.add_argument("--grpc-silent", type=int, default=300, help="silent gRPC connections held")
    hostile.add_argument("--grpc-idle", type=int, default=400,
                         help="gRPC connections held after the preface and an empty SETTINGS")
    hostile.add_argument("--streams-every", type=float, default=10.0, help="seconds between never-ended stream bursts")
    hostile.add_argument("--open-streams", type=int, default=1000, help="streams opened and never ended per burst")
    hostile.add_argument("--template-every", type=float, default=20.0, help="seconds between hostile template loads")
    hostile.add_argument("--reopen-rate", type=float, default=50.0,
                         help="connections per second a pool opens again after the server closed them")
    hostile.add_argument("--stepwise-every", type=float, default=30.0, help="seconds between abandoned bursts")
    hostile.add_argument("--stepwise-burst", type=int, default=24, help="abandoned submissions per burst")
    hostile.add_argument("--reset-every", type=float, default=5.0, help="seconds between rapid-reset floods")
    hostile.add_argument("--resets", type=int, default=2000, help="HEADERS+RST_STREAM pairs per flood")
    hostile.add_argument("--embed-every", type=float, default=15.0, help="seconds between long embedding lists")
    hostile.add_argument("--embed-timeout-ms", type=int, default=2000, help="the server's embedding timeout")
    hostile.add_argument("--grpc-clients", type=int, default=1,
                         help="well-behaved gRPC clients (when grpcio is importable)")
    args = ap.parse_args()
    cases = []
    if args.hostile:
        args.mix = "hostile"
        cases = [c for c in args.hostile.split(",") if c]
        unknown = [c for c in cases if c not in HOSTILE_CASES]
        if unknown:
            print("soak: unknown hostile case %s; known: %s" % (",".join(unknown), ",".join(HOSTILE_CASES)),
                  file=sys.stderr)
            return 2
    elif args.mix == "hostile":
        cases = list(HOSTILE_CASES)

    server = args.server or os.path.join(args.build, "src/server/zo-engine-server")
    tmp = tempfile.TemporaryDirectory(prefix="zo-soak-")
    pack = args.pack
    if not pack:
        pack = os.path.join(tmp.name, "pack")
        subprocess.run([os.path.join(args.build, "tools/test_pack/make_test_pack"), "--out", pack,
                        "--family", "qwen3", "--layers", "2"], check=True, stdout=subprocess.DEVNULL)
    llama_pack = os.path.join(tmp.name, "llama-pack")
    if args.mix == "hostile" and "template" in cases:
        subprocess.run([os.path.join(args.build, "tools/test_pack/make_test_pack"), "--out", llama_pack,
                        "--family", "llama3", "--layers", "2"], check=True, stdout=subprocess.DEVNULL)
    port = free_port()
    env = dict(os.environ)
    cmd = [server, "--mlx-model-artifacts-dir", pack, "--model-id", "soak", "--port", str(port)]
    grpc_port = None
    if args.mix == "hostile":
        # The soak's own pools need descriptors beyond a common soft limit.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        grpc_port = free_port()
        cmd += ["--grpc-bind-address", "127.0.0.1:%d" % grpc_port]
        if "embed-long" in cases:
            env["ZO_ENGINE_EMBED_TIMEOUT_MS"] = str(args.embed_timeout_ms)
            if "--max-request-body-bytes" not in args.server_args:
                # The test pack's short context sizes the default body limit below the lists.
                cmd += ["--max-request-body-bytes", str(16 << 20)]
    preexec = None
    if args.mix == "hostile" and "idle-conns" in cases and args.nofile > 0:
        # As under `ulimit -n`: the server cannot raise it again.
        preexec = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (args.nofile, args.nofile))  # noqa: E731
    if args.server_cores:
        cmd = ["taskset", "-c", args.server_cores] + cmd
    log = open(os.path.join(tmp.name, "server.log"), "w")
    proc = subprocess.Popen(cmd + args.server_args.split(), env=env, stdout=log, stderr=subprocess.STDOUT,
                            preexec_fn=preexec)
    atexit.register(stop_server, proc)
    if not wait_ready(port, proc, 120):
        print("soak: server did not become ready; log:", open(log.name).read()[-4000:], file=sys.stderr)
        proc.kill()
        return 1

    global base_ctx
    base_ctx = Ctx()
    base_ctx.port, base_ctx.timeout, base_ctx.model_id, base_ctx.pack = port, args.timeout, "soak", pack
    hstats = base_ctx.hostile = HostileStats(cases) if args.mix == "hostile" else None
    stats, stop = Stats(), threading.Event()
    known = OVER_POOL_OPS if args.mix == "over-pool" else OPS
    ops = known
    if args.routes:
        wanted = set(args.routes.split(","))
        ops = [op for op in known if op[0] in wanted]
        if not ops:
            print("soak: no route in --routes; known: " + ",".join(op[0] for op in known), file=sys.stderr)
            return 2
    threads = [threading.Thread(target=client_loop, args=(base_ctx, args.seed + i, stats, stop, ops), daemon=True)
               for i in range(args.clients)]
    if args.reload_every > 0:
        threads.append(threading.Thread(target=reload_loop, args=(stats, stop, args.reload_every), daemon=True))
    if args.mix == "slow-peer":
        # The idle connections all come from one address, the uploads from four others, as one
        # busy local program and a few slow ones would.
        for i in range(args.idle_peers):
            threads.append(threading.Thread(target=idle_peer_loop, args=(port, "127.0.0.2", stop, stats), daemon=True))
        for i in range(args.slow_uploads):
            threads.append(threading.Thread(target=slow_upload_loop,
                                            args=(port, "127.0.0.%d" % (3 + i % 4), args.upload_rate, stop, stats),
                                            daemon=True))
    if args.mix == "hostile":
        stubs = grpc_stubs(tmp.name)
        if stubs is None:
            print("soak: grpcio or grpc_tools missing: no well-behaved gRPC client", file=sys.stderr)
        else:
            for i in range(args.grpc_clients):
                threads.append(threading.Thread(target=grpc_client_loop, daemon=True, args=(
                    "127.0.0.1:%d" % grpc_port, stubs, args.seed + 1000 + i, stats, stop, args.timeout)))
        loops = {
            "stepwise": (stepwise_loop, (port, args.stepwise_every, args.stepwise_burst, stop, hstats)),
            "idle-conns": (connection_pool_loop, ("idle-conns", port, "127.0.0.2", args.idle_conns,
                                                  b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                                                  args.reopen_rate, stop, hstats)),
            "grpc-silent": (connection_pool_loop, ("grpc-silent", grpc_port, "127.0.0.1", args.grpc_silent, b"",
                                                   args.reopen_rate, stop, hstats)),
            "grpc-idle": (connection_pool_loop, ("grpc-idle", grpc_port, "127.0.0.1", args.grpc_idle,
                                                 H2_PREFACE + h2_frame(4, 0, 0), args.reopen_rate, stop, hstats)),
            "grpc-streams": (grpc_open_streams_loop, (grpc_port, args.streams_every, args.open_streams, stop, hstats)),
            "template": (template_loop, (port, args.template_every, llama_pack, stop, hstats)),
            "grpc-reset": (reset_flood_loop, (grpc_port, args.reset_every, args.resets, stop, hstats)),
            "embed-long": (embed_long_loop, (port, args.embed_every, args.embed_timeout_ms, stop, hstats)),
        }
        for case in cases:
            fn, fargs = loops[case]
            threads.append(threading.Thread(target=fn, args=fargs, daemon=True))
    for t in threads:
        t.start()

    t_start = time.monotonic()
    minutes = int(max(1, round(args.minutes)))
    crashed = False
    for m in range(1, minutes + 1):
        deadline = t_start + 60.0 * m * (args.minutes / minutes)
        # The resident memory every second of the minute: its floor is what the process keeps
        # (a bursty mix holds an embedding batch's buffers, or keeps them for reuse until the
        # runtime's idle release, for part of each minute), its peak what a burst adds on top.
        # Samples taken while a reload has the old and the new model resident say nothing
        # about growth and are left out.
        rss_seen = []
        while time.monotonic() < deadline and proc.poll() is None:
            time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
            if not RELOADING.is_set():
                rss_seen.append(rss_kib(proc.pid))
        if proc.poll() is not None:
            crashed = True
            break
        rss_seen = [r for r in rss_seen if r > 0] or [rss_kib(proc.pid)]
        rec = stats.roll(m, min(rss_seen))
        rec["rss_peak_kib"] = max(rss_seen)
        rec["fds"] = open_fds(proc.pid)
        routes = " ".join("%s=%d/%.0f/%.0f" % (r, v["count"], v["p50_ms"], v["p99_ms"]) for r, v in rec["routes"].items())
        wb = rec["well_behaved"]
        if hstats is not None:
            rec["hostile"] = hstats.roll()
            print("minute %3d rss %7.1f (peak %.1f) MiB fds %d  well-behaved %d p50 %.1f ms p95 %.1f ms  failed %d  "
                  "hostile %s" % (
                m, rec["rss_kib"] / 1024.0, rec["rss_peak_kib"] / 1024.0, rec["fds"], wb["count"], wb["p50_ms"], wb["p95_ms"],
                sum(rec["errors"].values()),
                " ".join("%s=%d" % kv for kv in rec["hostile"].items())), flush=True)
            print("           %s%s" % (routes, ("  errors " + json.dumps(rec["errors"])) if rec["errors"] else ""),
                  flush=True)
        else:
            print("minute %3d rss %7.1f MiB  %s%s" % (m, rec["rss_kib"] / 1024.0, routes,
                                                     ("  errors " + json.dumps(rec["errors"])) if rec["errors"] else ""),
                  flush=True)
    stop.set()
    for t in threads:
        t.join(timeout=args.timeout + 5)
    exit_code = proc.poll()
    stop_server(proc)
    log.close()

    # ---- acceptance figures ----
    hist = stats.history
    warm = args.warmup_minutes if args.warmup_minutes is not None else max(1.0, args.minutes / 10.0)
    after = [h for h in hist if h["minute"] > warm] or hist
    rss = [h["rss_kib"] for h in after if h["rss_kib"] > 0]
    # Growth between medians of three minutes: one sample can land on a moment's working memory
    # (an embedding batch in hand, a model reload just done whose weights are not paged in yet).
    rolled = [sorted(rss[i:i + 3])[len(rss[i:i + 3]) // 2] for i in range(max(1, len(rss) - 2))] if rss else []
    rss_growth = (max(rolled) - rolled[0]) / rolled[0] if rolled else 0.0
    span = max(1, len(after) // 4)
    drift = {}
    for route in sorted({r for h in after for r in h["routes"]}):
        def agg(part, key):
            vals = sorted(h["routes"][route][key] for h in part if route in h["routes"] and h["routes"][route]["count"])
            return vals[len(vals) // 2] if vals else 0.0
        first, last = after[:span], after[-span:]
        drift[route] = {k: (agg(first, k), agg(last, k)) for k in ("p50_ms", "p99_ms")}
    slow = [r for r, d in drift.items() if r not in ("model_reload", "idle_peer", "slow_upload") and d["p50_ms"][0] > 0 and
            d["p50_ms"][1] > 1.5 * d["p50_ms"][0] + 5]
    errors = {"%s/%s" % k: v for k, v in stats.errors.items()}
    samples = {"%s/%s" % k: v for k, v in stats.samples.items()}
    summary = {"minutes": args.minutes, "clients": args.clients, "server_died": crashed, "errors": errors,
               "rss_first_kib": rolled[0] if rolled else 0, "rss_max_kib": max(rolled) if rolled else 0,
               "rss_growth": rss_growth, "latency_first_last": drift, "error_samples": samples, "history": hist,
               "requests": sum(v["count"] for h in hist for v in h["routes"].values())}
    checks = {"no_crash": not crashed, "no_unexplained_errors": not errors, "rss_flat_10pct": rss_growth <= 0.10,
              "latency_flat": not slow}
    # The end (the median of the last three minutes) against the reference minute (the median of
    # it and its neighbours; the first minutes when the run is shorter): one minute's figure on a
    # shared machine moves by more than the bound on its own. Growth fails; a faster or smaller
    # end does not.
    def median_of(part, value):
        vals = sorted(value(h) for h in part)
        return vals[len(vals) // 2] if vals else 0.0
    ref_minute = min(args.reference_minute, max(1, len(hist) - 3))
    ref = [h for h in hist if abs(h["minute"] - ref_minute) <= 1]
    if ref and hist:
        end = hist[-3:]
        summary["reference_minute"] = ref_minute
        summary["end_vs_reference"] = {
            "rss_kib": [median_of(ref, lambda h: h["rss_kib"]), median_of(end, lambda h: h["rss_kib"])],
            "p50_ms": [median_of(ref, lambda h: h["well_behaved"]["p50_ms"]),
                       median_of(end, lambda h: h["well_behaved"]["p50_ms"])]}
        if args.mix == "hostile":
            for key, (a, b) in summary["end_vs_reference"].items():
                checks["end_%s_within_10pct" % key.split("_")[0]] = a > 0 and b <= 1.10 * a
    if hstats is not None:
        summary["hostile"] = hstats.table()
        summary["hostile_samples"] = {"%s/%s" % k: v for k, v in hstats.samples.items()}
        checks["no_unexpected_hostile_outcome"] = not any(
            counts.get("other", 0) for counts in summary["hostile"].values())
    summary["checks"] = checks
    if args.json:
        with open(args.json, "w") as f:
            json.dump(summary, f, indent=2)
    print("soak: %d requests in %.1f min, %d clients; rss %.1f -> max %.1f MiB (%+.1f %%); errors %s" % (
        summary["requests"], args.minutes, args.clients, summary["rss_first_kib"] / 1024.0,
        summary["rss_max_kib"] / 1024.0, 100 * rss_growth, json.dumps(errors) if errors else "none"))
    for kind, body in sorted(samples.items()):
        print("  error %s: %s" % (kind, body.replace("\n", " ")[:200]))
    for route, d in drift.items():
        print("  %-17s p50 %7.1f -> %7.1f ms   p99 %7.1f -> %7.1f ms" % (
            route, d["p50_ms"][0], d["p50_ms"][1], d["p99_ms"][0], d["p99_ms"][1]))
    if hstats is not None:
        if "end_vs_reference" in summary:
            e = summary["end_vs_reference"]
            print("  end (last 3 minutes) vs minute %d (and neighbours): rss %.1f -> %.1f MiB, "
                  "well-behaved p50 %.1f -> %.1f ms" % (
                summary["reference_minute"], e["rss_kib"][0] / 1024.0, e["rss_kib"][1] / 1024.0, e["p50_ms"][0],
                e["p50_ms"][1]))
        for case, counts in summary["hostile"].items():
            print("  hostile %-12s %s" % (case, " ".join("%s=%d" % kv for kv in counts.items())))
        for kind, sample in sorted(summary["hostile_samples"].items()):
            print("  hostile sample %s: %s" % (kind, sample.replace("\n", " ")[:200]))
    print("soak: checks " + " ".join("%s=%s" % (k, "ok" if v else "FAILED") for k, v in checks.items()))
    if crashed:
        print("soak: server exited with %s" % exit_code, file=sys.stderr)
    return 0 if all(checks.values()) else 1


base_ctx = None

if __name__ == "__main__":
    sys.exit(main())
