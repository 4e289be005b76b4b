#!/usr/bin/env python3
"""Server against in-process: time to first token and decode speed of the same generation.

Runs one model pack two ways on the same cores, in alternating rounds:
  - in process: the Python module's Session (mlx=True on the pack) and stream_generate, in a
    worker process of its own;
  - through zo-engine-server on 127.0.0.1: POST /v1/generate/stream (the native SSE route);
both with the server's default session settings (deterministic, 2048 batch tokens, 1024 blocks
of 16), greedy, EOS ignored, a prompt of --prompt token ids and --tokens output tokens. Each
round uses a new random prompt (the same one on both sides), so no prefix is reused.

Time to first token: from sending the request (calling stream_generate) to the first event
carrying a token. Decode speed: (tokens - 1) / (time of the last token - time of the first).
Prints every round, the best and the median of each side and the ratios server / in-process
of both figures (time to first token: 1.05 or less is within 5 %; decode speed: 0.95 or more).
Both sides first serve --warmup untimed requests (4): the server warms its production path at
load, the in-process session only with use. On a shared machine the best rounds are the
steadiest figures: use several rounds.

    python3 tools/bench_server.py --build build                       # llama-1.1b pack, cores 0-7
    python3 tools/bench_server.py --build build --pack /tmp/pack --cores 0-7 --rounds 5

Without --pack the llama-1.1b geometry pack is written once by bench_decode --pack into
--pack-cache (default /tmp/zo_bench_server_pack). Not a test; loopback only.
"""
import argparse
import http.client
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from server_process import free_port, wait_ready

WORKER = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from zo_engine import _zo_engine as zo
session = zo.Session("bench", mlx=True, mlx_model_artifacts_dir=sys.argv[2])
print(json.dumps({"ready": True}), flush=True)
for line in sys.stdin:
    req = json.loads(line)
    t0 = time.perf_counter()
    times, count = [], 0
    for ev in session.stream_generate(req["input_tokens"], max_output_tokens=req["max_output_tokens"],
                                      ignore_eos=True):
        if ev["event"] == "step" and ev["delta_tokens"]:
            now = time.perf_counter()
            count += len(ev["delta_tokens"])
            times.append((now - t0, count))
    print(json.dumps({"events": times}), flush=True)
session.close()
"""






def server_round(port, prompt, tokens):
    """Streams one generation; returns [(seconds since the request, tokens so far)]."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    path = "/v1/generate/stream"
    body = {"input_tokens": prompt, "max_output_tokens": tokens, "sampling": {"ignore_eos": True}}
    data = json.dumps(body).encode()
    t0 = time.perf_counter()
    conn.request("POST", path, body=data, headers={"content-type": "application/json"})
    resp = conn.getresponse()
    if resp.status != 200:
        raise RuntimeError(f"{path}: status {resp.status}: {resp.read()[:2000]!r}")
    times, count, event = [], 0, ""
    while True:
        line = resp.readline()
        if not line:
            break
        line = line.decode().rstrip("\r\n")
        if line.startswith("event:"):
            event = line[6:].strip()
        elif line.startswith("data:"):
            payload = line[5:].strip()
            if payload == "[DONE]":
                break
            n = len(json.loads(payload).get("delta_tokens") or []) if event == "step" else 0
            if n:
                count += n
                times.append((time.perf_counter() - t0, count))
        elif line == "":
            event = ""
    conn.close()
    return times


def figures(times):
    """(time to first token in ms, decode tokens per second, tokens)."""
    if not times:
        return None
    t_first, n_first = times[0]
    t_last, n_last = times[-1]
    rate = (n_last - n_first) / (t_last - t_first) if t_last > t_first else float("nan")
    return t_first * 1e3, rate, n_last


def main():
    # SIGTERM (kill, timeout(1)) ends the run like an exception, so the server and the worker
    # are stopped on the way out.
    signal.signal(signal.SIGTERM, lambda signum, _frame: sys.exit(128 + signum))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--pack", help="model pack folder (default: a llama-1.1b geometry pack in --pack-cache)")
    ap.add_argument("--pack-cache", default="/tmp/zo_bench_server_pack")
    ap.add_argument("--geometry", default="llama-1.1b", help="bench_decode --geometry of the generated pack")
    ap.add_argument("--cores", default="0-7", help="taskset cores of both sides (their count is the threads)")
    ap.add_argument("--prompt", type=int, default=512)
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--vocab", type=int, default=32000, help="prompt ids are drawn from [3, vocab)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--warmup", type=int, default=4,
                    help="untimed requests per side before the rounds (the server also warms itself at load)")
    args = ap.parse_args()

    pack = args.pack
    if not pack:
        pack = args.pack_cache
        if not os.path.exists(os.path.join(pack, "model-manifest.json")):
            os.makedirs(pack, mode=0o700, exist_ok=True)
        # The cache sits in a shared directory: a pack someone else put there is not loaded.
        if os.lstat(pack).st_uid != os.getuid() or os.path.islink(pack):
            print("bench_server: %s is not a directory of this user; pass --pack-cache or --pack" % pack,
                  file=sys.stderr)
            return 1
        if not os.path.exists(os.path.join(pack, "model-manifest.json")):
            subprocess.run(["taskset", "-c", args.cores, os.path.join(args.build, "tools/bench_decode"), "--geometry",
                            args.geometry, "--prefill", "0", "--decode", "0", "--pack", pack], check=True,
                           stdout=subprocess.DEVNULL)
    env = dict(os.environ, ZO_ALLOW_UNSUPPORTED_HOST="1")
    pin = ["taskset", "-c", args.cores]

    port = free_port()
    # A fresh file of our own, never one planted under a predictable name.
    log_fd, log_path = tempfile.mkstemp(prefix=f"zo_bench_server_{port}_", suffix=".log")
    log = os.fdopen(log_fd, "w")
    server = subprocess.Popen(pin + [os.path.join(args.build, "src/server/zo-engine-server"), "--mlx-model-artifacts-dir",
                                     pack, "--model-id", "bench", "--port", str(port)], env=env, stdout=log,
                              stderr=subprocess.STDOUT)
    worker = subprocess.Popen(pin + [sys.executable, "-c", WORKER, os.path.join(args.build, "python"), pack], env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if not wait_ready(port, server, 300):
            print("bench_server: the server did not become ready; log:", open(log_path).read()[-4000:],
                  file=sys.stderr)
            return 1
        if not json.loads(worker.stdout.readline()).get("ready"):
            return 1

        def in_process(prompt):
            worker.stdin.write(json.dumps({"input_tokens": prompt, "max_output_tokens": args.tokens}) + "\n")
            worker.stdin.flush()
            return json.loads(worker.stdout.readline())["events"]

        rng = random.Random(args.seed)
        print(f"pack {pack}, cores {args.cores}, prompt {args.prompt} tokens, {args.tokens} output tokens, "
              f"load average {os.getloadavg()[0]:.1f}")
        # Warm-up on both sides (first-use allocations, page faults of the weights, the C library
        # malloc's thresholds in the Python process). The server runs its production path three
        # times at load, the Python module's session does not: with one warm-up request the
        # in-process side's first rounds still paid for first use (time to first token 730, 610,
        # 720, 575 ms, then 430-475; the server's from its first request on: 410-480).
        for _ in range(max(1, args.warmup)):
            warm = [rng.randrange(3, args.vocab) for _ in range(args.prompt)]
            in_process(warm)
            server_round(port, warm, args.tokens)
        results = {"in-process": [], "server": []}
        for r in range(args.rounds):
            prompt = [rng.randrange(3, args.vocab) for _ in range(args.prompt)]
            # Alternate which side goes first.
            order = ["in-process", "server"] if r % 2 == 0 else ["server", "in-process"]
            for side in order:
                times = in_process(prompt) if side == "in-process" else server_round(port, prompt, args.tokens)
                f = figures(times)
                if f is None or f[2] != args.tokens:
                    print(f"bench_server: {side} gave {f[2] if f else 0} of {args.tokens} tokens", file=sys.stderr)
                    return 1
                results[side].append(f)
                print(f"round {r + 1} {side:10s}: time to first token {f[0]:8.1f} ms, decode {f[1]:6.2f} tok/s, "
                      f"{f[2]} tokens")
        summary = {}
        for side, fs in results.items():
            ttft = [f[0] for f in fs]
            rate = [f[1] for f in fs]
            summary[side] = (min(ttft), statistics.median(ttft), max(rate), statistics.median(rate))
            print(f"{side:10s}: time to first token best {summary[side][0]:8.1f} ms, median {summary[side][1]:8.1f} ms; "
                  f"decode best {summary[side][2]:6.2f} tok/s, median {summary[side][3]:6.2f} tok/s")
        ip, sv = summary["in-process"], summary["server"]
        ttft_best, ttft_med = sv[0] / ip[0], sv[1] / ip[1]
        rate_best, rate_med = sv[2] / ip[2], sv[3] / ip[3]
        print(f"server / in-process: time to first token {ttft_best:.3f} (best), {ttft_med:.3f} (median); "
              f"decode speed {rate_best:.3f} (best), {rate_med:.3f} (median)")
        ok = ttft_best <= 1.05 and rate_best >= 0.95
        print("within 5 %: " + ("yes" if ok else "no") + " (best figures)")
        print(f"load average after: {os.getloadavg()[0]:.1f}")
        return 0
    finally:
        worker.stdin.close()
        try:
            worker.wait(timeout=30)
        except subprocess.TimeoutExpired:
            worker.kill()
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        log.close()


if __name__ == "__main__":
    sys.exit(main())
