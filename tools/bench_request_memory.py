#!/usr/bin/env python3
"""Peak resident memory of zo-engine-server for requests whose prompt does not fit.

Starts a fresh zo-engine-server on a generated Qwen3 test pack (context 16,384 tokens) on
127.0.0.1 for each case, reads the process's peak resident size (VmHWM) once it is ready, sends
the case's requests at once, each a chat whose one message is --mb megabytes of words, and reads
the peak again. Prints per case the statuses and the growth of the peak, per request and in all;
--max-per-request-mb and --max-total-mb make it fail (exit 1) beyond those figures.

Cases: one request; --concurrent requests (64); the same with --max-concurrent-requests 2,
which refuses every request beyond the cap before its prompt is read into tokens.

    python3 tools/bench_request_memory.py --build build
    python3 tools/bench_request_memory.py --build build --mb 1.9 --concurrent 64 --max-per-request-mb 20 --max-total-mb 1024

Not a test; loopback only, bounded in count and time.
"""
import argparse
import collections
import http.client
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import free_port, stop_server, wait_ready  # noqa: E402


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def run_case(server, pack, body, count, extra):
    port = free_port()
    env = dict(os.environ)
    proc = subprocess.Popen([server, "--mlx-model-artifacts-dir", pack, "--model-id", "qwen3-tiny", "--host",
                             "127.0.0.1", "--port", str(port)] + extra,
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_ready(port, proc, 60):
            raise RuntimeError("the server did not start")
        before = peak_mib(proc.pid)
        statuses = collections.Counter()
        lock = threading.Lock()

        def one():
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
            try:
                c.request("POST", "/v1/chat/completions", body, {"content-type": "application/json"})
                r = c.getresponse()
                r.read()
                with lock:
                    statuses[r.status] += 1
            finally:
                c.close()

        start = time.monotonic()
        threads = [threading.Thread(target=one) for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return dict(statuses), peak_mib(proc.pid) - before, time.monotonic() - start
    finally:
        stop_server(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build", help="build folder with the server and make_test_pack")
    ap.add_argument("--mb", type=float, default=1.9, help="megabytes of prompt per request (under the body limit)")
    ap.add_argument("--concurrent", type=int, default=64)
    ap.add_argument("--max-per-request-mb", type=float)
    ap.add_argument("--max-total-mb", type=float)
    args = ap.parse_args()
    server = os.path.join(args.build, "src/server/zo-engine-server")
    with tempfile.TemporaryDirectory() as tmp:
        pack = os.path.join(tmp, "pack")
        subprocess.run([os.path.join(args.build, "tools/test_pack/make_test_pack"), "--out", pack, "--family", "qwen3",
                        "--layers", "1"], check=True, stdout=subprocess.DEVNULL)
        size = int(args.mb * 1024 * 1024)
        words = ("lorem ipsum dolor sit amet " * (size // 27 + 1))[:size]
        body = json.dumps({"model": "qwen3-tiny", "max_tokens": 4,
                           "messages": [{"role": "user", "content": words}]}).encode()
        ok = True
        for name, count, extra in [("one request", 1, []),
                                   (f"{args.concurrent} at once", args.concurrent, []),
                                   (f"{args.concurrent} at once, cap 2", args.concurrent,
                                    ["--max-concurrent-requests", "2"])]:
            statuses, growth, secs = run_case(server, pack, body, count, extra)
            print(f"{name}: body {len(body) / 1e6:.2f} MB, statuses {statuses}, peak RSS +{growth:.1f} MiB "
                  f"({growth / count:.1f} MiB per request), {secs:.2f} s")
            if count == 1 and args.max_per_request_mb is not None and growth > args.max_per_request_mb:
                ok = False
            if count > 1 and args.max_total_mb is not None and growth > args.max_total_mb:
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
