#!/usr/bin/env python3
"""zo-engine-server beside a running llama.cpp llama-server: one row of speed and memory ratios.

Starts zo-engine-server on --model (a hub checkpoint folder, a converted pack or a quantized
checkpoint) pinned to --cores, with the serving profile scripts/run.sh uses, and measures it in
the same minutes as the llama-server at --llama, which the user started on the same model's GGUF
and the same cores (this script never downloads, builds or starts llama.cpp). For example:

    taskset -c 0-7 llama-server -m smollm2-360m-bf16.gguf -t 8 -np 8 -cb --kv-unified \\
        -c 32768 --port 8080 --slot-save-path /tmp/slots &
    python3 tools/bench_vs_llama.py --model ~/.cache/huggingface/hub/models--HuggingFaceTB--SmolLM2-360M-Instruct/snapshots/REV \\
        --llama http://127.0.0.1:8080 --cores 0-7 --rounds 3 --label "SmolLM2-360M bf16"

Both servers get the same prompt token ids (random ids below the checkpoint's vocabulary, new
ones every measurement, so no prefix is reused), greedy with EOS ignored:
  - prefill 512 and 2048: one request of that many prompt tokens and one output token; prompt
    tokens over the time to the first token;
  - decode 1, 4 and 8 streams: that many requests at once, each a 32-token prompt and --tokens
    output tokens; the aggregate decode tok/s while all of them decode (bench_server.py's rule);
  - peak RSS: VmHWM of each server process at the end (llama-server's found from its port, or
    --llama-pid).
Each measurement runs on both servers back to back, in alternating order from round to round;
the figures are medians over --rounds. Before every llama-server measurement its slots are
emptied (POST /slots/N?action=erase; llama-server needs --slot-save-path for it): with a unified
KV cache it keeps a finished request's cells even with cache_prompt false, and later decodes
would attend over them. Prints the two servers' medians, the row of ratios (zo-engine /
llama.cpp; RSS as zo / llama in MiB) with the load average, and the figures as JSON (--json).
Not a test; loopback only.
"""
import argparse
import glob
import http.client
import json
import os
import random
import statistics
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import concurrent_round, stream_figures  # noqa: E402
from server_process import free_port, proc_status, stop_server, wait_ready, write_report  # noqa: E402

PREFILL_LENGTHS = (512, 2048)
STREAM_COUNTS = (1, 4, 8)
STREAM_PROMPT = 32


def vocab_size(model):
    """The checkpoint's vocabulary size (config.json, or its text_config), for prompt ids."""
    with open(os.path.join(model, "config.json")) as f:
        config = json.load(f)
    size = config.get("vocab_size") or (config.get("text_config") or {}).get("vocab_size")
    if not size:
        raise SystemExit(f"bench_vs_llama: {model}/config.json names no vocab_size; pass --vocab")
    return int(size)


def request(host, port, method, path, body=None, timeout=30):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=data, headers={"content-type": "application/json"} if data else {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


class LlamaSlots:
    """Empties every slot of a llama-server before a measurement."""

    def __init__(self, host, port, count):
        self.host, self.port = host, port
        if count is None:
            status, body = request(host, port, "GET", "/slots")
            if status != 200:
                raise SystemExit(f"bench_vs_llama: GET /slots of llama-server answered {status} ({body[:200]!r}); "
                                 "start it with the slots endpoint on, or pass --llama-slots")
            count = len(json.loads(body))
        self.count = count

    def erase(self):
        for slot in range(self.count):
            status, body = request(self.host, self.port, "POST", f"/slots/{slot}?action=erase", {})
            if status != 200:
                raise SystemExit(f"bench_vs_llama: erasing slot {slot} of llama-server answered {status} "
                                 f"({body[:200]!r}); start llama-server with --slot-save-path DIR")


def listening_pid(port):
    """The process that listens on a loopback TCP port, found through /proc (no ss or lsof)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    local, state, inode = fields[1], fields[3], fields[9]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        inodes.add(inode)
        except OSError:
            continue
    for fd in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            return int(fd.split("/")[2])
    return None


def peak_rss_mib(pid):
    text = proc_status(pid, "VmHWM")
    return int(text.split()[0]) / 1024 if text else float("nan")


def prefill_round(target, prompt):
    """Prompt tokens per second of one request of that prompt and one output token."""
    times = concurrent_round(target, [prompt], 1)[0]
    if not times:
        raise RuntimeError(f"{target['name']}: no token for a {len(prompt)}-token prompt")
    return len(prompt) / times[0][0]


def measure(args, targets, slots, rng, vocab):
    """{server: {measurement: [figure per round]}} over --rounds alternating rounds."""
    names = [f"prefill_{n}_tok_s" for n in PREFILL_LENGTHS] + [f"decode_{n}_streams_tok_s" for n in STREAM_COUNTS]
    results = {t["name"]: {k: [] for k in names} for t in targets}

    def prompt(length):
        return [rng.randrange(3, vocab) for _ in range(length)]

    for r in range(args.rounds):
        order = targets if r % 2 == 0 else list(reversed(targets))
        for n in PREFILL_LENGTHS:
            p = prompt(n)
            for t in order:
                if t["api"] == "openai":
                    slots.erase()
                results[t["name"]][f"prefill_{n}_tok_s"].append(prefill_round(t, p))
        for n in STREAM_COUNTS:
            prompts = [prompt(STREAM_PROMPT) for _ in range(n)]
            for t in order:
                if t["api"] == "openai":
                    slots.erase()
                figures = stream_figures(concurrent_round(t, prompts, args.tokens), args.tokens)
                results[t["name"]][f"decode_{n}_streams_tok_s"].append(figures["aggregate_tok_s"])
        print(f"round {r + 1}/{args.rounds} done, load average {os.getloadavg()[0]:.1f}", file=sys.stderr)
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    ap.add_argument("--model", required=True, help="checkpoint, pack or quantized folder zo-engine-server serves")
    ap.add_argument("--llama", required=True, help="URL of the running llama-server, e.g. http://127.0.0.1:8080")
    ap.add_argument("--llama-pid", type=int, help="llama-server's process id (default: the one on the URL's port)")
    ap.add_argument("--llama-slots", type=int, help="llama-server's slot count (default: from GET /slots)")
    ap.add_argument("--build", default="build")
    ap.add_argument("--cores", default="0-7", help="cores of zo-engine-server (give llama-server the same)")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--tokens", type=int, default=128, help="output tokens of each decode stream")
    ap.add_argument("--vocab", type=int, help="prompt ids are below this (default: config.json's vocab_size)")
    ap.add_argument("--label", default="", help="the row's model name in the table")
    ap.add_argument("--server-env", action="append", default=[], help="KEY=VALUE for zo-engine-server")
    ap.add_argument("--server-arg", action="append", default=[], help="extra zo-engine-server argument")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--json")
    args = ap.parse_args()

    url = urllib.parse.urlsplit(args.llama)
    llama = {"name": "llama.cpp", "api": "openai", "host": url.hostname or "127.0.0.1", "port": url.port or 80}
    status, body = request(llama["host"], llama["port"], "GET", "/health")
    if status != 200:
        raise SystemExit(f"bench_vs_llama: llama-server at {args.llama} answered GET /health with {status}")
    llama_pid = args.llama_pid or listening_pid(llama["port"])
    if llama_pid is None:
        raise SystemExit(f"bench_vs_llama: no process listens on port {llama['port']} here; pass --llama-pid")
    llama_cores = proc_status(llama_pid, "Cpus_allowed_list")
    if llama_cores != args.cores:
        print(f"bench_vs_llama: llama-server (pid {llama_pid}) may run on cores {llama_cores}, zo-engine-server on "
              f"{args.cores}: pin both alike (taskset -c {args.cores})", file=sys.stderr)
    slots = LlamaSlots(llama["host"], llama["port"], args.llama_slots)
    vocab = args.vocab or vocab_size(args.model)

    env = dict(os.environ)
    # The serving profile of scripts/run.sh.
    env.setdefault("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", "1")
    env.update(dict(e.split("=", 1) for e in args.server_env))
    port = free_port()
    started = time.monotonic()
    server = subprocess.Popen(["taskset", "-c", args.cores, os.path.join(args.build, "src/server/zo-engine-server"),
                               "--mlx-model-artifacts-dir", args.model, "--model-id", "bench", "--port", str(port),
                               *args.server_arg], env=env, stdout=subprocess.DEVNULL)
    try:
        if not wait_ready(port, server, 1800):
            raise SystemExit("bench_vs_llama: zo-engine-server did not become healthy")
        startup_s = time.monotonic() - started
        zo = {"name": "zo-engine", "api": "native", "host": "127.0.0.1", "port": port}
        targets = [zo, llama]
        rng = random.Random(args.seed)
        for t in targets:  # first-use allocations and page faults, on both sides
            if t["api"] == "openai":
                slots.erase()
            prefill_round(t, [rng.randrange(3, vocab) for _ in range(PREFILL_LENGTHS[-1])])
            concurrent_round(t, [[rng.randrange(3, vocab) for _ in range(STREAM_PROMPT)]] * max(STREAM_COUNTS), 16)
        load_before = os.getloadavg()[0]
        results = measure(args, targets, slots, rng, vocab)
        load_after = os.getloadavg()[0]
        rss = {"zo-engine": peak_rss_mib(server.pid), "llama.cpp": peak_rss_mib(llama_pid)}
    finally:
        stop_server(server)

    medians = {name: {k: statistics.median(v) for k, v in figs.items()} for name, figs in results.items()}
    ratios = {k: medians["zo-engine"][k] / medians["llama.cpp"][k] for k in medians["zo-engine"]}
    label = args.label or os.path.basename(os.path.normpath(args.model))
    keys = list(ratios)
    heads = [k.replace("_tok_s", "").replace("decode_", "").replace("_streams", " str").replace("_", " ") for k in keys]
    print(f"cores {args.cores}, {args.rounds} rounds (medians), {args.tokens} output tokens per stream, "
          f"load average {load_before:.1f} -> {load_after:.1f}; zo-engine start-up {startup_s:.1f} s")
    print(f"{'':22s}" + "".join(f"{h:>13s}" for h in heads) + f"{'peak RSS MiB':>15s}")
    for name in ("zo-engine", "llama.cpp"):
        print(f"{name:22s}" + "".join(f"{medians[name][k]:13.1f}" for k in keys) + f"{rss[name]:15.0f}")
    print(f"{label[:22]:22s}" + "".join(f"{ratios[k]:13.2f}" for k in keys) +
          f"{rss['zo-engine']:8.0f} / {rss['llama.cpp']:.0f}")
    report = {"label": label, "model": args.model, "cores": args.cores, "llama_cores": llama_cores,
              "rounds": args.rounds, "output_tokens": args.tokens, "load_average_before": load_before,
              "load_average_after": load_after, "zo_startup_s": startup_s, "medians": medians, "ratios": ratios,
              "peak_rss_mib": rss, "rounds_figures": results}
    write_report(report, args.json)
    return 0


if __name__ == "__main__":
    sys.exit(main())
