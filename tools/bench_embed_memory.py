#!/usr/bin/env python3
"""Resident memory of zo-engine-server under embedding traffic of varied shapes, and after it.

Starts zo-engine-server on a tiny generated Qwen3 test pack (make_test_pack --family qwen3, or
--pack) on 127.0.0.1, reads its resident size (VmRSS) once it is ready and has been quiet for
--settle seconds (the idle figure), then sends --requests POST /v1/embeddings, each a batch of
1 to --max-batch texts of 1 to --max-words words, sizes drawn at random so that almost every
request has a shape of its own. It reads the resident size and the runtime's memory gauges
(/metrics: cache limit, cache and retained bytes) right after the traffic and again once the
server has been quiet for --quiet seconds (by default the runtime's idle-release period,
ZO_MLX_IDLE_RELEASE_SECS or 10, plus 3 s). Prints the figures; --max-growth-mb makes it fail (exit 1) when the quiet
figure stays more than that above the idle one.

    python3 tools/bench_embed_memory.py --build build
    python3 tools/bench_embed_memory.py --build build --requests 400 --max-growth-mb 100 --json /tmp/embed.json

Not a test; loopback only, bounded in count and time.
"""
import argparse
import http.client
import json
import os
import random
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import free_port, proc_status, stop_server, wait_ready  # noqa: E402

MB = 1024 * 1024
WORDS = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho sigma".split()


def status_mb(pid, key):
    text = proc_status(pid, key)
    return int(text.split()[0]) / 1024 if text else 0.0


MEMORY_GAUGES = {
    "zo_engine_memory_metal_recommended_working_set_bytes": "recommended_working_set_bytes",
    "zo_engine_memory_mlx_cache_limit_bytes": "cache_limit_bytes",
    "zo_engine_memory_mlx_cache_bytes": "cache_bytes",
    "zo_engine_memory_runtime_retained_bytes": "retained_bytes",
}


def memory_gauges(port):
    """The runtime's memory gauges from /metrics; a gauge the server does not publish is absent."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        c.request("GET", "/metrics")
        text = c.getresponse().read().decode()
    finally:
        c.close()
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] in MEMORY_GAUGES:
            out[MEMORY_GAUGES[parts[0]]] = float(parts[1])
    return out


def embed(port, inputs):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    try:
        c.request("POST", "/v1/embeddings", json.dumps({"model": "tiny", "input": inputs}).encode(),
                  {"content-type": "application/json"})
        r = c.getresponse()
        r.read()
        return r.status
    finally:
        c.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--server", help="zo-engine-server binary (default: the build's)")
    ap.add_argument("--pack", help="model pack (default: a generated tiny qwen3 pack)")
    ap.add_argument("--requests", type=int, default=300)
    ap.add_argument("--max-batch", type=int, default=24)
    ap.add_argument("--max-words", type=int, default=400)
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--quiet", type=float, help="seconds of quiet before the last reading")
    ap.add_argument("--cores", help="taskset core list for the server")
    ap.add_argument("--server-env", action="append", default=[], help="KEY=VALUE for the server")
    ap.add_argument("--max-growth-mb", type=float)
    ap.add_argument("--json")
    args = ap.parse_args()
    server = args.server or os.path.join(args.build, "src/server/zo-engine-server")
    env = dict(os.environ)
    for kv in args.server_env:
        k, _, v = kv.partition("=")
        env[k] = v
    rng = random.Random(11)
    with tempfile.TemporaryDirectory() as tmp:
        pack = args.pack
        if not pack:
            pack = os.path.join(tmp, "pack")
            subprocess.run([os.path.join(args.build, "tools/test_pack/make_test_pack"), "--out", pack, "--family",
                            "qwen3"], check=True, stdout=subprocess.DEVNULL)
        port = free_port()
        cmd = [server, "--mlx-model-artifacts-dir", pack, "--model-id", "tiny", "--host", "127.0.0.1", "--port",
               str(port)]
        if args.cores:
            cmd = ["taskset", "-c", args.cores] + cmd
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_ready(port, proc, 120):
                raise RuntimeError("the server did not start")
            time.sleep(args.settle)
            idle = status_mb(proc.pid, "VmRSS")
            memory = memory_gauges(port)
            memory["idle_release_seconds"] = float(env.get("ZO_MLX_IDLE_RELEASE_SECS") or 10)
            quiet = args.quiet if args.quiet is not None else memory["idle_release_seconds"] + 3
            statuses, peak, t0 = {}, idle, time.monotonic()
            for _ in range(args.requests):
                inputs = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(1, args.max_words)))
                          for _ in range(rng.randint(1, args.max_batch))]
                s = embed(port, inputs)
                statuses[s] = statuses.get(s, 0) + 1
                peak = max(peak, status_mb(proc.pid, "VmRSS"))
            secs = time.monotonic() - t0
            after = status_mb(proc.pid, "VmRSS")
            after_memory = memory_gauges(port)
            time.sleep(quiet)
            rested = status_mb(proc.pid, "VmRSS")
            rested_memory = memory_gauges(port)
        finally:
            stop_server(proc)

    def mem(m, key):
        v = m.get(key)
        return f"{v / MB:.1f} MB" if isinstance(v, (int, float)) else "none"

    print(f"{args.requests} embedding requests in {secs:.1f} s, statuses {statuses}")
    print(f"runtime: working set {mem(memory, 'recommended_working_set_bytes')}, cache limit "
          f"{mem(memory, 'cache_limit_bytes')}, idle release after {memory.get('idle_release_seconds')} s")
    print(f"RSS idle {idle:.0f} MB, peak during the traffic {peak:.0f} MB, right after {after:.0f} MB "
          f"(cache {mem(after_memory, 'cache_bytes')}, retained {mem(after_memory, 'retained_bytes')})")
    print(f"RSS after {quiet:.0f} s quiet {rested:.0f} MB (cache {mem(rested_memory, 'cache_bytes')}, retained "
          f"{mem(rested_memory, 'retained_bytes')}): {rested - idle:+.0f} MB over idle")
    report = {"requests": args.requests, "seconds": secs, "statuses": statuses, "idle_rss_mb": idle, "peak_rss_mb": peak,
              "after_rss_mb": after, "quiet_seconds": quiet, "quiet_rss_mb": rested, "memory_at_start": memory,
              "memory_after": after_memory, "memory_after_quiet": rested_memory}
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    if args.max_growth_mb is not None and rested - idle > args.max_growth_mb:
        print(f"FAIL: {rested - idle:.0f} MB over idle after the quiet period (limit {args.max_growth_mb:.0f} MB)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
