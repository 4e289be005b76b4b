#!/usr/bin/env python3
"""Prefill through zo-engine-server against the engine's own prefill, with the page faults a request takes.

Starts one zo-engine-server per --server binary (NAME=PATH, repeatable; default the build's) on
--pack, each pinned to --cores with taskset, and in every round sends each server, in turn, one
POST /v1/generate/stream of a fresh random prompt of each --prompt length (token ids, greedy,
one output token, EOS ignored), right after which it runs bench_decode --prefill of the same
length on the same pack and cores. Per request it records:
  - time to first token (from sending the request to the first event carrying a token) and the
    server's prefill rate: prompt tokens / time to first token;
  - the minor and major page faults the server process took for it (/proc/PID/stat minflt and
    majflt before the request and once its stream has ended and the server has gone quiet, so
    that the prefix-cache store the server runs after the first token counts as the request's);
  - the server's resident size (VmRSS) after it.
bench_decode runs the work the engine's policy gives a server request of that length: a prompt of
2048 tokens or more is prefilled in chunks of ZO_MLX_LONG_PROMPT_PREFILL_CHUNK tokens (512 unless
--server-env or the environment sets it; a server run with --prefill-chunk below that would cut
it further), so bench_decode gets --chunk of that length for it, and a shorter prompt runs as one
forward in both. The server's greedy prefill also runs a prompt's last token as a one-token
decode step after the rest went into the cache without logits, where the family's rule splits
it (llama-style families; qwen3 up to 2048 tokens is exempt): with --split-last bench_decode
runs that split too (without it, it runs the prompt unsplit, the figure earlier notes quote). bench_decode's figure is its median prefill run (with --engine-at ends, run only before the first
and after the last round, so that a server's requests follow each other closely). Each server first serves --warmup untimed
requests of every length (the first request maps the runtime's working buffers; the question
is what the later ones pay). Medians over rounds, and the ratio of each server's prefill rate
to bench_decode's, are printed as a table and, with --json FILE, written as JSON.

    python3 tools/bench_prefill_server.py --build build --pack /tmp/pack --cores 11-14
    python3 tools/bench_prefill_server.py --build build --pack /tmp/pack --server before=/tmp/old/zo-engine-server \
        --server after=build/src/server/zo-engine-server --prompt 512,2048 --rounds 5

Without --pack a qwen3-0.6b geometry pack is written once by bench_decode --pack into
--pack-cache. With several servers on few cores, each one waits for the others' requests: a
2048-token prompt on one core takes about 20 s, longer than the runtime's idle-release period
(ZO_MLX_IDLE_RELEASE_SECS, 10 s), so every server hands its free memory back between two of its
own requests and faults it in again. To count what back-to-back requests pay, lengthen the
period for all of them: --server-env ZO_MLX_IDLE_RELEASE_SECS=120.
Not a test; loopback only, bounded in count and time.
"""
import argparse
import json
import os
import random
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_server import parse_cores, server_round  # noqa: E402
from server_process import free_port, stop_server, wait_ready  # noqa: E402


def faults(pid):
    """(minor, major) page faults of the process so far, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    # After the command: state is field 3 of the whole line, minflt 10 and majflt 12.
    return int(fields[7]), int(fields[9])


def cpu_ticks(pid):
    """User and system clock ticks the process has run so far, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12])


def wait_quiet(pid, limit_s=5.0):
    """Waits until the process has run no CPU for 0.1 s (at most `limit_s`): the work a request
    leaves after its stream ended (its prompt's prefix snapshots are stored once the first token
    is out) counts as the request's."""
    end = time.monotonic() + limit_s
    last = cpu_ticks(pid)
    while time.monotonic() < end:
        time.sleep(0.1)
        now = cpu_ticks(pid)
        if now == last:
            return
        last = now


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def vocab_size(pack):
    with open(os.path.join(pack, "model-manifest.json")) as f:
        m = json.load(f)
    return int(m.get("vocab_size") or (m.get("model_config") or {}).get("vocab_size") or 1000)


def first_token_seconds(port, prompt):
    """Streams one generation of one token; seconds from sending the request to the token."""
    times = server_round(port, prompt, 1)
    if not times:
        raise RuntimeError("the stream carried no token")
    return times[0][0]


# Prompts of at least this many tokens are prefilled in chunks of the long-prompt chunk length.
LONG_PROMPT_TOKENS = 2048


def engine_chunk(env, length):
    """The prefill chunk the engine gives a server request of `length` tokens (0: one forward)."""
    if length < LONG_PROMPT_TOKENS:
        return 0
    raw = env.get("ZO_MLX_LONG_PROMPT_PREFILL_CHUNK", "")
    chunk = int(raw) if raw.strip().isdigit() else 512
    return max(chunk, 1) if chunk < length else 0


def bench_decode_prefill(args, length, env):
    """bench_decode's median prefill of `length` tokens on the pack and cores, in the engine's chunks:
    tokens per second."""
    threads = len(parse_cores(args.cores))
    cmd = ["taskset", "-c", args.cores, args.bench_decode, "--pack", args.pack, "--decode", "0",
           "--prefill", str(length), "--runs", "3", "--threads", str(threads)]
    chunk = engine_chunk(env, length)
    if chunk:
        cmd += ["--chunk", str(chunk)]
    if args.split_last:
        cmd += ["--split-last"]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    m = re.search(r"prefill (\d+) tokens(?: in chunks of \d+)?(?:, the last token apart)?: .*median of \d+ runs ([0-9.]+) ms",
                  out)
    if not m:
        raise RuntimeError("bench_decode printed no prefill figure:\n" + out)
    return length / (float(m.group(2)) / 1e3)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default="build")
    ap.add_argument("--pack")
    ap.add_argument("--pack-cache", default="/tmp/zo_bench_prefill_pack")
    ap.add_argument("--server", action="append", default=[], help="NAME=PATH of a zo-engine-server binary")
    ap.add_argument("--server-env", action="append", default=[], help="KEY=VALUE for every server")
    ap.add_argument("--bench-decode", help="bench_decode binary (default: the build's)")
    ap.add_argument("--cores", default="11-14")
    ap.add_argument("--prompt", default="512,2048", help="prompt lengths, comma-separated")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=2)
    ap.add_argument("--engine-at", choices=["round", "ends"], default="round",
                    help="bench_decode after every round's requests, or only before the first and after the last "
                         "round (the servers' requests then follow each other without bench_decode's minutes "
                         "between them, shorter than the runtime's idle-release period)")
    ap.add_argument("--split-last", action="store_true",
                    help="bench_decode runs the last prompt token apart where the engine's rule does")
    ap.add_argument("--json")
    args = ap.parse_args()
    args.bench_decode = args.bench_decode or os.path.join(args.build, "tools/bench_decode")
    if not args.pack:
        args.pack = args.pack_cache
        if not os.path.exists(os.path.join(args.pack, "model-manifest.json")):
            subprocess.run([args.bench_decode, "--pack", args.pack, "--decode", "0", "--prefill", "0"], check=True,
                           stdout=subprocess.DEVNULL)
    servers = [s.split("=", 1) for s in args.server] or [["server", os.path.join(args.build,
                                                                                 "src/server/zo-engine-server")]]
    lengths = [int(x) for x in args.prompt.split(",")]
    vocab = vocab_size(args.pack)
    rng = random.Random(7)
    env = dict(os.environ, ZO_ALLOW_UNSUPPORTED_HOST="1")
    for kv in args.server_env:
        k, _, v = kv.partition("=")
        env[k] = v

    procs = {}
    try:
        for name, path in servers:
            port = free_port()
            proc = subprocess.Popen(["taskset", "-c", args.cores, path, "--mlx-model-artifacts-dir", args.pack,
                                     "--model-id", "bench", "--host", "127.0.0.1", "--port", str(port)],
                                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs[name] = (proc, port)
            if not wait_ready(port, proc, 300):
                raise RuntimeError(f"{name}: the server did not start")
        for name, (proc, port) in procs.items():
            for _ in range(args.warmup):
                for n in lengths:
                    first_token_seconds(port, [rng.randrange(vocab) for _ in range(n)])
        rows = {(name, n): [] for name in list(procs) + ["bench_decode"] for n in lengths}
        loads = [load_average()]
        if args.engine_at == "ends":
            for n in lengths:
                rows[("bench_decode", n)].append({"prefill_tok_s": bench_decode_prefill(args, n, env)})
        for r in range(args.rounds):
            for n in lengths:
                for name, (proc, port) in procs.items():
                    prompt = [rng.randrange(vocab) for _ in range(n)]
                    minor0, major0 = faults(proc.pid)
                    t = first_token_seconds(port, prompt)
                    wait_quiet(proc.pid)
                    minor1, major1 = faults(proc.pid)
                    rows[(name, n)].append({"ttft_s": t, "prefill_tok_s": n / t, "minflt": minor1 - minor0,
                                            "majflt": major1 - major0, "rss_mb": rss_mb(proc.pid)})
                if args.engine_at == "round":
                    rows[("bench_decode", n)].append({"prefill_tok_s": bench_decode_prefill(args, n, env)})
            loads.append(load_average())
            print(f"round {r + 1}/{args.rounds} done, load {loads[-1]:.1f}", file=sys.stderr)
        if args.engine_at == "ends":
            for n in lengths:
                rows[("bench_decode", n)].append({"prefill_tok_s": bench_decode_prefill(args, n, env)})
    finally:
        for proc, _ in procs.values():
            stop_server(proc)

    med = lambda xs: statistics.median(xs) if xs else float("nan")  # noqa: E731
    report = {"pack": args.pack, "cores": args.cores, "rounds": args.rounds, "load_average": loads, "cases": []}
    print(f"pack {args.pack}, cores {args.cores}, {args.rounds} rounds, load average "
          f"{min(loads):.1f}-{max(loads):.1f}")
    print(f"{'server':<16}{'prompt':>7}{'TTFT s':>9}{'tok/s':>9}{'/engine':>9}{'minflt':>9}{'majflt':>8}{'RSS MB':>9}")
    for n in lengths:
        engine = med([x["prefill_tok_s"] for x in rows[("bench_decode", n)]])
        print(f"{'bench_decode':<16}{n:>7}{'':>9}{engine:>9.1f}{1.0:>9.2f}")
        report["cases"].append({"name": "bench_decode", "prompt": n, "prefill_tok_s": engine})
        for name in procs:
            xs = rows[(name, n)]
            case = {"name": name, "prompt": n, "ttft_s": med([x["ttft_s"] for x in xs]),
                    "prefill_tok_s": med([x["prefill_tok_s"] for x in xs]),
                    "minflt": med([x["minflt"] for x in xs]), "majflt": med([x["majflt"] for x in xs]),
                    "rss_mb": med([x["rss_mb"] for x in xs])}
            case["of_engine"] = case["prefill_tok_s"] / engine
            report["cases"].append(case)
            print(f"{name:<16}{n:>7}{case['ttft_s']:>9.3f}{case['prefill_tok_s']:>9.1f}{case['of_engine']:>9.2f}"
                  f"{case['minflt']:>9.0f}{case['majflt']:>8.0f}{case['rss_mb']:>9.0f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
