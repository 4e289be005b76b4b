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
    that the prefix-cache store the server runs after the first token counts as the request's),
    and apart the minor faults taken until the stream ended ("to 1st": the prefill's own, which
    the time to first token pays);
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

On a shared or virtual host the speed of the measured cores moves by up to a quarter over tens
of seconds while the load average stays put (a bare FMA loop shows the same dips), so a ratio of
medians taken at different moments says as much about the host as about the server. Every round
therefore also yields paired ratios: each server request against the bench_decode run of the same
round and length, taken seconds apart; bench_decode runs after the servers in odd rounds and
before them in even ones, so neither side always meets the host after the other. The table shows
their median and range, the spread of the server's TTFT, and the spread of bench_decode's FMA peak
over the rounds (the host's own speed on those cores: a range wider than a few percent marks a run
whose figures move with the host). The script itself (its HTTP client, the /proc polling) runs on
--client-cores, by default every core this process may use outside --cores, so that it never
takes time from the measured cores.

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
    return parse_bench_decode(out, length)


def parse_bench_decode(out, length):
    """bench_decode's median prefill rate of `length` tokens (tokens per second) and its FMA peak
    (GFLOP/s, the speed of the cores at that moment; None when it printed none)."""
    m = re.search(r"prefill (\d+) tokens(?: in chunks of \d+)?(?:, the last token apart)?: .*median of \d+ runs ([0-9.]+) ms",
                  out)
    if not m or int(m.group(1)) != length:
        raise RuntimeError("bench_decode printed no prefill figure:\n" + out)
    peak = re.search(r"FMA peak \(8-float vectors\): ([0-9.]+) GFLOP/s", out)
    return length / (float(m.group(2)) / 1e3), float(peak.group(1)) if peak else None


def paired_ratios(server_rows, engine_rows):
    """Each round's server prefill rate over that round's bench_decode rate (rounds where both
    ran; with --engine-at ends bench_decode has no row per round and there are none)."""
    if len(engine_rows) != len(server_rows):
        return []
    return [s["prefill_tok_s"] / e["prefill_tok_s"] for s, e in zip(server_rows, engine_rows)]


def spread(xs):
    """(smallest, largest) / median - 1 of a list, as fractions; None for an empty list."""
    if not xs:
        return None
    m = statistics.median(xs)
    return min(xs) / m - 1, max(xs) / m - 1


def client_cores(measured, allowed):
    """The cores the script itself runs on: those it may use outside the measured ones (all it may
    use when the measured ones are all of them, with a warning from the caller)."""
    rest = sorted(set(allowed) - set(measured))
    return rest or sorted(allowed)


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
    ap.add_argument("--client-cores",
                    help="cores for this script's own process (default: those it may use outside --cores)")
    ap.add_argument("--json")
    args = ap.parse_args()
    measured = parse_cores(args.cores)
    mine = parse_cores(args.client_cores) if args.client_cores else client_cores(measured, os.sched_getaffinity(0))
    if set(mine) & set(measured):
        print(f"warning: this script shares cores with the measured ones ({args.cores})", file=sys.stderr)
    # The children (servers, bench_decode) are started through taskset with --cores.
    os.sched_setaffinity(0, mine)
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
    env = dict(os.environ)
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
        def engine_row(n):
            rate, peak = bench_decode_prefill(args, n, env)
            rows[("bench_decode", n)].append({"prefill_tok_s": rate, "fma_peak_gflops": peak})

        if args.engine_at == "ends":
            for n in lengths:
                engine_row(n)
        for r in range(args.rounds):
            for n in lengths:
                engine_first = args.engine_at == "round" and r % 2 == 1
                if engine_first:
                    engine_row(n)
                for name, (proc, port) in procs.items():
                    prompt = [rng.randrange(vocab) for _ in range(n)]
                    minor0, major0 = faults(proc.pid)
                    t = first_token_seconds(port, prompt)
                    # The stream of one token ends with it: faults so far are the prefill's own.
                    minor_first = faults(proc.pid)[0]
                    wait_quiet(proc.pid)
                    minor1, major1 = faults(proc.pid)
                    rows[(name, n)].append({"ttft_s": t, "prefill_tok_s": n / t, "minflt": minor1 - minor0,
                                            "minflt_first": minor_first - minor0, "majflt": major1 - major0,
                                            "rss_mb": rss_mb(proc.pid)})
                if args.engine_at == "round" and not engine_first:
                    engine_row(n)
            loads.append(load_average())
            print(f"round {r + 1}/{args.rounds} done, load {loads[-1]:.1f}", file=sys.stderr)
        if args.engine_at == "ends":
            for n in lengths:
                engine_row(n)
    finally:
        for proc, _ in procs.values():
            stop_server(proc)

    med = lambda xs: statistics.median(xs) if xs else float("nan")  # noqa: E731
    report = {"pack": args.pack, "cores": args.cores, "rounds": args.rounds, "load_average": loads, "cases": []}
    print(f"pack {args.pack}, cores {args.cores}, {args.rounds} rounds, load average "
          f"{min(loads):.1f}-{max(loads):.1f}")
    pct = lambda sp: f"{sp[0] * 100:+.0f}/{sp[1] * 100:+.0f}%" if sp else "-"  # noqa: E731
    print(f"{'server':<16}{'prompt':>7}{'TTFT s':>9}{'spread':>10}{'tok/s':>9}{'/engine':>9}{'paired':>9}"
          f"{'range':>12}{'minflt':>9}{'to 1st':>8}{'majflt':>8}{'RSS MB':>9}")
    for n in lengths:
        engine_rows = rows[("bench_decode", n)]
        engine = med([x["prefill_tok_s"] for x in engine_rows])
        peaks = [x["fma_peak_gflops"] for x in engine_rows if x.get("fma_peak_gflops")]
        engine_spread = spread([x["prefill_tok_s"] for x in engine_rows])
        print(f"{'bench_decode':<16}{n:>7}{'':>9}{pct(engine_spread):>10}{engine:>9.1f}{1.0:>9.2f}"
              + (f"   FMA peak {min(peaks):.0f}-{max(peaks):.0f} GFLOP/s" if peaks else ""))
        report["cases"].append({"name": "bench_decode", "prompt": n, "prefill_tok_s": engine,
                                "rate_spread": engine_spread, "fma_peak_gflops": peaks, "rounds": engine_rows})
        for name in procs:
            xs = rows[(name, n)]
            pairs = paired_ratios(xs, engine_rows)
            case = {"name": name, "prompt": n, "ttft_s": med([x["ttft_s"] for x in xs]),
                    "ttft_spread": spread([x["ttft_s"] for x in xs]),
                    "prefill_tok_s": med([x["prefill_tok_s"] for x in xs]),
                    "paired_of_engine": pairs, "minflt": med([x["minflt"] for x in xs]),
                    "minflt_first": med([x["minflt_first"] for x in xs]),
                    "majflt": med([x["majflt"] for x in xs]), "rss_mb": med([x["rss_mb"] for x in xs]),
                    "rounds": xs}
            case["of_engine"] = case["prefill_tok_s"] / engine
            report["cases"].append(case)
            paired = f"{med(pairs):>9.2f}{f'{min(pairs):.2f}-{max(pairs):.2f}':>12}" if pairs else f"{'-':>9}{'-':>12}"
            print(f"{name:<16}{n:>7}{case['ttft_s']:>9.3f}{pct(case['ttft_spread']):>10}{case['prefill_tok_s']:>9.1f}"
                  f"{case['of_engine']:>9.2f}{paired}{case['minflt']:>9.0f}{case['minflt_first']:>8.0f}{case['majflt']:>8.0f}"
                  f"{case['rss_mb']:>9.0f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
