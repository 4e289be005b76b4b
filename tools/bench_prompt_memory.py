#!/usr/bin/env python3
"""Resident memory of zo-engine-server around one long prompt, against its weights and KV.

Starts zo-engine-server on a model pack (by default a llama-1.1b geometry pack that
bench_decode generates) on 127.0.0.1, and reads /proc/PID/status and /metrics at three points:
once the server is ready (the load's peak, including its warm-up), after load (resident,
anonymous and the array runtime's active bytes), and after one /v1/generate of --prompt random
token ids with --output tokens (the request's own peak, the peak being reset through
/proc/PID/clear_refs before it is sent). While the request runs, /proc/PID/smaps_rollup and the
runtime's active and cached bytes are sampled, and the sample with the largest resident size
says where the peak goes: the runtime's blocks in use and cached, the other anonymous memory
(malloc's heap, thread stacks) and the pages mapped from files (program code and data). The
figures are set against the weight bytes (the pack's safetensors files) plus the KV the request
needs (layers x 2 x KV heads x head width x 2 bytes per token), and printed as one table and,
with --json, as JSON. --runs N starts the server N times and reports the median request peak.

    python3 tools/bench_prompt_memory.py --build build
    python3 tools/bench_prompt_memory.py --build build --pack /tmp/pack --prefix-cache-max-bytes 0 --runs 3 --json

Not a test; loopback only, one server and one request per run.
"""
import argparse
import http.client
import json
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import free_port, stop_server, wait_ready  # noqa: E402

MB = 1e6


def status_fields(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"):
                out[key] = int(rest.split()[0]) * 1024
    return out


def rollup(pid):
    """The resident, anonymous and file-backed bytes of /proc/PID/smaps_rollup."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            p = line.split()
            if len(p) == 3 and p[2] == "kB" and p[0] in ("Rss:", "Anonymous:"):
                out[p[0][:-1]] = int(p[1]) * 1024
    out["File"] = out.get("Rss", 0) - out.get("Anonymous", 0)
    return out


class PeakSampler:
    """Samples the server's resident size and the runtime's bytes until stopped; keeps the
    sample with the largest resident size."""

    def __init__(self, pid, port):
        self.pid, self.port = pid, port
        self.best = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            try:
                r = rollup(self.pid)
                if self.best is None or r["Rss"] > self.best["Rss"]:
                    r["active"] = metric(self.port, "zo_engine_memory_mlx_active_bytes")
                    r["cached"] = metric(self.port, "zo_engine_memory_mlx_cache_bytes")
                    self.best = r
            except (OSError, ValueError):
                return
            time.sleep(0.005)

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.best


def reset_peak(pid):
    """Sets the process's peak resident size back to its current size (Linux 4.0 and later)."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def metric(port, name):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request("GET", "/metrics")
        text = c.getresponse().read().decode()
    finally:
        c.close()
    m = re.search(r"^" + re.escape(name) + r"(?:\{[^}]*\})? (\S+)$", text, re.M)
    return float(m.group(1)) if m else None


def kv_bytes_per_token(pack):
    with open(os.path.join(pack, "config.json")) as f:
        c = json.load(f)
    heads = c.get("num_key_value_heads", c["num_attention_heads"])
    width = c.get("head_dim", c["hidden_size"] // c["num_attention_heads"])
    return c["num_hidden_layers"] * 2 * heads * width * 2


def weight_bytes(pack):
    return sum(os.path.getsize(os.path.join(pack, n)) for n in os.listdir(pack) if n.endswith(".safetensors"))


def run(server, pack, args):
    port = free_port()
    env = dict(os.environ)
    if args.prefix_cache_max_bytes is not None:
        env["ZO_MLX_PREFIX_CACHE_MAX_BYTES"] = str(args.prefix_cache_max_bytes)
    cmd = [server, "--mlx-model-artifacts-dir", pack, "--model-id", "memory", "--host", "127.0.0.1", "--port",
           str(port)]
    if args.cores:
        cmd = ["taskset", "-c", args.cores] + cmd
    proc = subprocess.Popen(cmd + args.server_args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_ready(port, proc, 300):
            raise RuntimeError("the server did not start")
        time.sleep(1.0)
        loaded = status_fields(proc.pid)
        loaded_active = metric(port, "zo_engine_memory_mlx_active_bytes")
        reset_peak(proc.pid)
        rng = random.Random(args.seed)
        body = json.dumps({"input_tokens": [rng.randrange(2, 30000) for _ in range(args.prompt)],
                           "max_output_tokens": args.output}).encode()
        sampler = PeakSampler(proc.pid, port)
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        start = time.monotonic()
        try:
            c.request("POST", "/v1/generate", body, {"content-type": "application/json"})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise RuntimeError(f"/v1/generate answered {r.status}")
        finally:
            c.close()
        secs = time.monotonic() - start
        peak = sampler.stop() or {}
        time.sleep(1.0)
        after = status_fields(proc.pid)
        return {
            "load_peak_bytes": loaded["VmHWM"],
            "after_load_rss_bytes": loaded["VmRSS"],
            "after_load_anon_bytes": loaded["RssAnon"],
            "after_load_active_bytes": loaded_active,
            "request_peak_bytes": after["VmHWM"],
            "after_request_rss_bytes": after["VmRSS"],
            "after_request_active_bytes": metric(port, "zo_engine_memory_mlx_active_bytes"),
            "request_seconds": secs,
            "sampled_peak": {
                "rss_bytes": peak.get("Rss"),
                "runtime_active_bytes": peak.get("active"),
                "runtime_cached_bytes": peak.get("cached"),
                "other_anonymous_bytes": (peak["Anonymous"] - peak["active"] - peak["cached"])
                if peak.get("active") is not None and peak.get("cached") is not None else None,
                "file_backed_bytes": peak.get("File"),
            },
        }
    finally:
        stop_server(proc)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build", help="build folder with the server and bench_decode")
    ap.add_argument("--pack", help="model pack (default: a llama-1.1b geometry pack made in a temporary folder)")
    ap.add_argument("--prompt", type=int, default=2048, help="prompt tokens")
    ap.add_argument("--output", type=int, default=4, help="output tokens")
    ap.add_argument("--prefix-cache-max-bytes", type=int, help="ZO_MLX_PREFIX_CACHE_MAX_BYTES for the server")
    ap.add_argument("--cores", help="taskset core list for the server")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--runs", type=int, default=1, help="server starts; the median request peak is reported")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON too")
    ap.add_argument("server_args", nargs="*", help="further server options (after --)")
    args = ap.parse_args()
    server = os.path.join(args.build, "src/server/zo-engine-server")
    with tempfile.TemporaryDirectory() as tmp:
        pack = args.pack
        if pack is None:
            pack = os.path.join(tmp, "pack")
            subprocess.run([os.path.join(args.build, "tools/bench_decode"), "--geometry", "llama-1.1b", "--prefill",
                            "0", "--decode", "0", "--pack", pack], check=True, stdout=subprocess.DEVNULL)
        runs = [run(server, pack, args) for _ in range(max(args.runs, 1))]
        peaks = [r["request_peak_bytes"] for r in runs]
        fig = sorted(runs, key=lambda r: r["request_peak_bytes"])[(len(runs) - 1) // 2]
        fig["request_peak_bytes_runs"] = peaks
        fig["weight_bytes"] = weight_bytes(pack)
        fig["kv_bytes"] = kv_bytes_per_token(pack) * (args.prompt + args.output)
        base = fig["weight_bytes"] + fig["kv_bytes"]
        fig["request_peak_ratio"] = fig["request_peak_bytes"] / base
    print(f"weights {fig['weight_bytes'] / MB:.0f} MB + KV {fig['kv_bytes'] / MB:.0f} MB = {base / MB:.0f} MB")
    for key, label in [("load_peak_bytes", "load peak (with warm-up)"), ("after_load_rss_bytes", "after load, RSS"),
                       ("after_load_anon_bytes", "after load, anonymous"),
                       ("after_load_active_bytes", "after load, runtime active"),
                       ("request_peak_bytes", f"request peak ({args.prompt} tokens)"),
                       ("after_request_rss_bytes", "after request, RSS"),
                       ("after_request_active_bytes", "after request, runtime active")]:
        v = fig[key]
        print(f"  {label:32s} {'-' if v is None else f'{v / MB:8.0f} MB'}")
    if len(fig["request_peak_bytes_runs"]) > 1:
        runs = ", ".join(f"{v / MB:.0f}" for v in fig["request_peak_bytes_runs"])
        print(f"  request peaks of the runs        {runs} MB (median above)")
    print(f"  request peak / (weights + KV)    {fig['request_peak_ratio']:.3f}")
    print("  at the sampled peak:")
    for key, label in [("rss_bytes", "resident"), ("runtime_active_bytes", "runtime blocks in use"),
                       ("runtime_cached_bytes", "runtime blocks cached"),
                       ("other_anonymous_bytes", "other anonymous (heap, stacks)"),
                       ("file_backed_bytes", "mapped from files (code, data)")]:
        v = fig["sampled_peak"][key]
        print(f"    {label:30s} {'-' if v is None else f'{v / MB:8.0f} MB'}")
    if args.json:
        print(json.dumps(fig, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
