#!/usr/bin/env python3
"""Fast paths of zo-engine-server on a generated pack, measured through HTTP on 127.0.0.1.

Sections (--only picks some; all by default):
  prefix     time to first token of a long prompt (--prefix tokens) cold, then again warm (the
             same prompt, served from the prefix cache), then a prompt sharing the prefix with a
             new tail; native /v1/generate/stream.
  batch      aggregate decode throughput of 1, 4 and 16 concurrent streams of --tokens tokens
             each, with the server's decode step count (the "steps" of /v1/runtime's counters,
             when reported) and the server CPU time.
  protocols  server CPU time per streamed token on each streaming route (native SSE, OpenAI
             completions and chat SSE, Anthropic messages SSE, Ollama generate and chat NDJSON),
             several streams in a row; the model step is the same on every route, so the
             differences are the routes' own per-token work.
  embed      /v1/embeddings with 1, 64 and 512 inputs in one request (seconds and inputs/s).
  bodies     a 1 MB prompt text on /tokenize (JSON read, tokenizer, JSON write).
  load       seconds from the server's start to /health answering 200.

    python3 tools/bench_fast_paths.py --build build [--family llama3] [--layers 4 --hidden 512]

Not a test; loopback only. The pack is written with make_test_pack into a temporary folder.
"""
import argparse
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from server_process import free_port, wait_ready




def cpu_seconds(pid):
    """User plus system CPU seconds of a process (all its threads)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks




def post(port, path, body, timeout=600):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    c.request("POST", path, body=data, headers={"content-type": "application/json"})
    r = c.getresponse()
    out = r.read()
    c.close()
    return r.status, out


def stream(port, path, body, timeout=600):
    """Streams one request; returns (seconds to the first data line after the first, lines, seconds)."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    t0 = time.perf_counter()
    c.request("POST", path, body=json.dumps(body).encode(), headers={"content-type": "application/json"})
    r = c.getresponse()
    if r.status != 200:
        raise RuntimeError(f"{path}: status {r.status}: {r.read()[:500]!r}")
    first, lines = None, 0
    tokens = 0
    while True:
        line = r.readline()
        if not line:
            break
        s = line.strip()
        if not s or s.startswith(b"event:"):
            continue
        payload = s[5:].strip() if s.startswith(b"data:") else s
        if payload == b"[DONE]":
            break
        lines += 1
        if b"delta_tokens" in payload:
            try:
                n = len(json.loads(payload).get("delta_tokens") or [])
            except ValueError:
                n = 0
            tokens += n
            if n and first is None:
                first = time.perf_counter() - t0
        elif first is None and lines > 1:
            first = time.perf_counter() - t0
    c.close()
    return first, lines, time.perf_counter() - t0, tokens


def runtime_counters(port):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/metrics")
    r = c.getresponse()
    text = r.read().decode(errors="replace")
    out = {}
    for line in text.splitlines():
        if line.startswith("#") or not line.strip():
            continue
        name, _, value = line.rpartition(" ")
        try:
            out[name] = float(value)
        except ValueError:
            pass
    return out


def step_count(counters):
    """The engine's step counter (every model of the server)."""
    return counters.get("zo_engine_steps_total", 0.0)


def main():
    signal.signal(signal.SIGTERM, lambda signum, _frame: sys.exit(128 + signum))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--family", default="llama3")
    ap.add_argument("--pack", help="an existing pack folder (default: one written with make_test_pack)")
    ap.add_argument("--pack-args", default="--layers 4 --hidden 512 --heads 8 --kv-heads 4 --intermediate 1024",
                    help="make_test_pack geometry arguments")
    ap.add_argument("--prefix", type=int, default=1500, help="prompt tokens of the prefix section")
    ap.add_argument("--tokens", type=int, default=64, help="output tokens per stream")
    ap.add_argument("--only", default="", help="comma-separated sections")
    ap.add_argument("--server-arg", action="append", default=[], help="extra zo-engine-server arguments")
    args = ap.parse_args()
    only = set(filter(None, args.only.split(",")))

    def want(s):
        return not only or s in only

    tmp = tempfile.mkdtemp(prefix="zo_fast_paths_")
    pack = args.pack
    if not pack:
        pack = os.path.join(tmp, "pack")
        subprocess.run([os.path.join(args.build, "tools/test_pack/make_test_pack"), "--out", pack, "--family",
                        args.family] + args.pack_args.split(), check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ)
    port = free_port()
    log_path = os.path.join(tmp, "server.log")
    log = open(log_path, "w")
    t0 = time.perf_counter()
    server = subprocess.Popen([os.path.join(args.build, "src/server/zo-engine-server"), "--mlx-model-artifacts-dir",
                               pack, "--model-id", "bench", "--port", str(port)] + args.server_arg, env=env,
                              stdout=log, stderr=subprocess.STDOUT)
    try:
        if not wait_ready(port, server, 600, 0.05):
            print("the server did not become ready; log:", open(log_path).read()[-4000:], file=sys.stderr)
            return 1
        load_s = time.perf_counter() - t0
        print(f"pack {pack} ({args.family} {args.pack_args}), load average {os.getloadavg()[0]:.1f}")
        if want("load"):
            print(f"load: {load_s:.2f} s from start to /health 200")
        rng = random.Random(7)
        native = "/v1/generate/stream"

        def gen_body(prompt, n):
            return {"input_tokens": prompt, "max_output_tokens": n, "sampling": {"ignore_eos": True}}

        # Warm-up.
        stream(port, native, gen_body([rng.randrange(3, 200) for _ in range(32)], 8))

        if want("prefix"):
            prompt = [rng.randrange(3, 200) for _ in range(args.prefix)]
            cold = stream(port, native, gen_body(prompt, 2))[0]
            warm = stream(port, native, gen_body(prompt, 2))[0]
            tail = prompt + [rng.randrange(3, 200) for _ in range(16)]
            shared = stream(port, native, gen_body(tail, 2))[0]
            other = stream(port, native, gen_body([rng.randrange(3, 200) for _ in range(args.prefix)], 2))[0]
            print(f"prefix {args.prefix} tokens: time to first token cold {cold * 1e3:.1f} ms, same prompt again "
                  f"{warm * 1e3:.1f} ms, shared prefix + 16 new {shared * 1e3:.1f} ms, unrelated cold "
                  f"{other * 1e3:.1f} ms")

        if want("batch"):
            for clients in (1, 4, 16):
                before = runtime_counters(port)
                c0 = cpu_seconds(server.pid)
                results = [None] * clients

                def run(i):
                    p = [rng.randrange(3, 200) for _ in range(16)]
                    results[i] = stream(port, native, gen_body(p, args.tokens))

                threads = [threading.Thread(target=run, args=(i,)) for i in range(clients)]
                t = time.perf_counter()
                for th in threads:
                    th.start()
                for th in threads:
                    th.join()
                wall = time.perf_counter() - t
                cpu = cpu_seconds(server.pid) - c0
                after = runtime_counters(port)
                tokens = sum(r[3] for r in results)
                steps = step_count(after) - step_count(before)
                print(f"batch {clients:2d} clients: {tokens} tokens in {wall:.2f} s = {tokens / wall:8.1f} tok/s, "
                      f"server CPU {cpu:.2f} s, decode steps {steps:.0f}")

        if want("protocols"):
            text = "hello world " * 8
            routes = [
                ("native SSE", native, gen_body([rng.randrange(3, 200) for _ in range(16)], args.tokens)),
                ("OpenAI completions", "/v1/completions",
                 {"model": "bench", "prompt": text, "max_tokens": args.tokens, "stream": True}),
                ("OpenAI chat", "/v1/chat/completions",
                 {"model": "bench", "messages": [{"role": "user", "content": text}], "max_tokens": args.tokens,
                  "stream": True}),
                ("Anthropic messages", "/v1/messages",
                 {"model": "bench", "messages": [{"role": "user", "content": text}], "max_tokens": args.tokens,
                  "stream": True}),
                ("Ollama generate", "/api/generate",
                 {"model": "bench", "prompt": text, "stream": True, "options": {"num_predict": args.tokens}}),
                ("Ollama chat", "/api/chat",
                 {"model": "bench", "messages": [{"role": "user", "content": text}], "stream": True,
                  "options": {"num_predict": args.tokens}}),
            ]
            for name, path, body in routes:
                try:
                    stream(port, path, body)
                except RuntimeError as e:
                    print(f"protocol {name}: {e}")
                    continue
                c0 = cpu_seconds(server.pid)
                t = time.perf_counter()
                lines = 0
                for _ in range(5):
                    lines += stream(port, path, body)[1]
                wall = time.perf_counter() - t
                cpu = cpu_seconds(server.pid) - c0
                print(f"protocol {name:20s}: {lines} events in {wall:.2f} s, server CPU {cpu * 1e3 / max(lines, 1):.3f} "
                      f"ms per event, wall {wall * 1e3 / max(lines, 1):.3f} ms per event")

        if want("embed"):
            for n in (1, 64, 512):
                inputs = [f"text number {i} about something" for i in range(n)]
                t = time.perf_counter()
                status, out = post(port, "/v1/embeddings", {"model": "bench", "input": inputs})
                s = time.perf_counter() - t
                if status != 200:
                    print(f"embed {n}: status {status}: {out[:300]!r}")
                    continue
                print(f"embed {n:4d} inputs: {s * 1e3:.1f} ms ({n / s:.1f} inputs/s, response {len(out)} bytes)")

        if want("bodies"):
            text = ("the quick brown fox jumps over the lazy dog; " * 30000)[:1000000]
            body = json.dumps({"model": "bench", "content": text}).encode()
            t = time.perf_counter()
            status, out = post(port, "/tokenize", body)
            if status != 200:
                print(f"bodies: /tokenize: status {status}: {out[:300]!r}")
            s = time.perf_counter() - t
            print(f"bodies: /tokenize of a {len(body) / 1e6:.1f} MB body: status {status}, {s:.2f} s, "
                  f"response {len(out) / 1e6:.1f} MB")
        return 0
    finally:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        log.close()
        if not args.pack:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
