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

Concurrent streams (--streams 1,4,8): for each count N, N requests at once (each its own random
prompt), --rounds rounds, against running servers given by --url NAME=URL (repeatable; their
rounds alternate, so every server is measured in the same minutes), or, without --url, a
zo-engine-server this script starts on --pack (--server-env KEY=VALUE passes switches to it,
such as ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED=1). A server speaks the native route (token ids,
/v1/generate/stream) or, with --api NAME=openai, /v1/completions with stream, a prompt of token
ids, temperature 0 and ignore_eos (llama.cpp's llama-server takes these). Per N and server:
  - aggregate decode tok/s: the tokens the streams gave while all of them were decoding (from
    the last stream's first token to the first stream's last), over that time;
  - per-stream decode tok/s (median over streams) and time to first token (median and worst);
  - the same-minute bandwidth limit: bench_decode --bandwidth-only on --cores right before the
    N's rounds, over the bytes a token reads (every weight of --pack once, an expert stack for
    k of its E experts), and single-stream decode as a fraction of it.
Medians over rounds; one table on standard output and the figures as JSON (--json FILE, else
printed after the table). --prompt may list lengths (37,128,300,512) that the streams of a
round take in turn, for prompts of mixed lengths. With --variant NAME=KEY=VALUE[,KEY=VALUE...]
(repeatable) and no --url, one server per variant is started on --pack and --cores, each with
--server-env and its own switches, and their rounds alternate as those of --url servers do.

    python3 tools/bench_server.py --streams 1,4,8 --build build --pack /tmp/pack --cores 0-7 \
        --server-env ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED=1
    python3 tools/bench_server.py --streams 1,4,8 --pack /tmp/pack --url zo=http://127.0.0.1:31418 \
        --url llama=http://127.0.0.1:8080 --api llama=openai --json /tmp/streams.json
    python3 tools/bench_server.py --streams 4,8 --pack /tmp/pack --cores 11-12 --prompt 512 \
        --server-env ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED=1 \
        --variant off=ZO_MLX_BATCHED_PREFILL=0 --variant on=ZO_MLX_BATCHED_PREFILL=1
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
import threading
import time
import urllib.parse

from server_process import free_port, sse_events, stop_server, wait_ready, write_report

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






def server_round(port, prompt, tokens, host="127.0.0.1"):
    """Streams one generation; returns [(seconds since the request, tokens so far)]."""
    conn = http.client.HTTPConnection(host, port, timeout=600)
    path = "/v1/generate/stream"
    body = {"input_tokens": prompt, "max_output_tokens": tokens, "sampling": {"ignore_eos": True}}
    data = json.dumps(body).encode()
    t0 = time.perf_counter()
    conn.request("POST", path, body=data, headers={"content-type": "application/json"})
    resp = conn.getresponse()
    if resp.status != 200:
        raise RuntimeError(f"{path}: status {resp.status}: {resp.read()[:2000]!r}")
    times, count = [], 0
    for event, payload in sse_events(resp):
        n = len(json.loads(payload).get("delta_tokens") or []) if event == "step" else 0
        if n:
            count += n
            times.append((time.perf_counter() - t0, count))
    conn.close()
    return times


def openai_round(host, port, prompt, tokens):
    """As server_round, through /v1/completions with stream: every chunk before the finishing
    one counts as a token (llama-server streams one a token), the final count taken from the
    usage or timings the server reports when it does."""
    conn = http.client.HTTPConnection(host, port, timeout=600)
    body = {"prompt": prompt, "max_tokens": tokens, "stream": True, "temperature": 0, "ignore_eos": True,
            "cache_prompt": False}
    t0 = time.perf_counter()
    conn.request("POST", "/v1/completions", body=json.dumps(body).encode(), headers={"content-type": "application/json"})
    resp = conn.getresponse()
    if resp.status != 200:
        raise RuntimeError(f"/v1/completions: status {resp.status}: {resp.read()[:2000]!r}")
    times, count = [], 0
    while True:
        line = resp.readline()
        if not line:
            break
        line = line.decode().strip()
        if not line.startswith("data:"):
            continue
        payload = line[5:].strip()
        if payload == "[DONE]":
            break
        chunk = json.loads(payload)
        choices = chunk.get("choices") or []
        if choices and choices[0].get("finish_reason") is None:
            count += 1
            times.append((time.perf_counter() - t0, count))
        done = (chunk.get("usage") or {}).get("completion_tokens") or (chunk.get("timings") or {}).get("predicted_n")
        if done and times and done != count:
            times[-1] = (times[-1][0], done)
            count = done
    conn.close()
    return times


def bytes_per_token(pack):
    """Bytes a decode step reads, as bench_decode counts them: every tensor of the pack's
    safetensors files once (with its scales and biases), an expert stack for k of its E experts,
    an untied embedding table not at all (a token reads one row of it)."""
    with open(os.path.join(pack, "model-manifest.json")) as f:
        m = json.load(f)
    moe = m.get("moe") or {}
    experts, k = moe.get("expert_count") or 0, moe.get("experts_per_token") or 0
    roles = {}
    for t in m["tensors"]:
        base = t["name"][:-len(".weight")] if t["name"].endswith(".weight") else t["name"]
        roles[base] = t.get("role", "")
    total = 0
    for name in os.listdir(pack):
        if not name.endswith(".safetensors"):
            continue
        with open(os.path.join(pack, name), "rb") as f:
            header = json.loads(f.read(int.from_bytes(f.read(8), "little")))
        for tensor, info in header.items():
            if tensor == "__metadata__":
                continue
            n = info["data_offsets"][1] - info["data_offsets"][0]
            role = roles.get(tensor.rsplit(".", 1)[0], roles.get(tensor, ""))
            if role == "token_embedding" and not m.get("tie_word_embeddings"):
                continue
            if experts and k and role.endswith("_exps"):
                n = n * k // experts
            total += n
    return total


def same_minute_bandwidth(args):
    """bench_decode --bandwidth-only on the benchmark's cores: {read_bandwidth_gb_s, ...}."""
    threads = len(parse_cores(args.cores))
    out = subprocess.run(["taskset", "-c", args.cores, os.path.join(args.build, "tools/bench_decode"),
                          "--bandwidth-only", "--threads", str(threads)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def parse_cores(spec):
    cores = []
    for part in spec.split(","):
        a, _, b = part.partition("-")
        cores.extend(range(int(a), int(b or a) + 1))
    return cores


def concurrent_round(target, prompts, tokens):
    """N streams at once; returns each stream's [(seconds since the common start, tokens)]."""
    results = [None] * len(prompts)
    errors = []
    start = threading.Barrier(len(prompts) + 1)
    t_common = [0.0]

    def one(i):
        start.wait()
        try:
            offset = time.perf_counter() - t_common[0]
            if target["api"] == "openai":
                times = openai_round(target["host"], target["port"], prompts[i], tokens)
            else:
                times = server_round(target["port"], prompts[i], tokens, target["host"])
            results[i] = [(t + offset, n) for t, n in times]
        except Exception as e:  # reported after the round
            errors.append(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(prompts))]
    for t in threads:
        t.start()
    t_common[0] = time.perf_counter()
    start.wait()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return results


def tokens_at(times, t):
    """Tokens a stream had at time t."""
    n = 0
    for when, count in times:
        if when > t:
            break
        n = count
    return n


def stream_figures(streams, tokens):
    """Aggregate and per-stream decode tok/s, time to first token (median, worst), in ms.
    Aggregate: the tokens all streams gave while every one of them was decoding (from the last
    first token to the first last token), over that time; when the streams never all decode at
    once, every stream's tokens after its first over the whole span."""
    for times in streams:
        if not times or times[-1][1] != tokens:
            raise RuntimeError(f"a stream gave {times[-1][1] if times else 0} of {tokens} tokens")
    t_a = max(t[0][0] for t in streams)
    t_b = min(t[-1][0] for t in streams)
    if t_b > t_a:
        decoded = sum(tokens_at(t, t_b) - tokens_at(t, t_a) for t in streams)
        aggregate = decoded / (t_b - t_a)
    else:
        first = min(t[0][0] for t in streams)
        last = max(t[-1][0] for t in streams)
        decoded = sum(t[-1][1] - t[0][1] for t in streams)
        aggregate = decoded / (last - first) if last > first else float("nan")
    per_stream = [figures(t)[1] for t in streams]
    ttft = [t[0][0] * 1e3 for t in streams]
    return {"aggregate_tok_s": aggregate, "per_stream_tok_s": statistics.median(per_stream),
            "ttft_ms": statistics.median(ttft), "ttft_worst_ms": max(ttft)}


def run_streams(args, targets):
    counts = [int(c) for c in args.streams.split(",") if c.strip()]
    per_token = bytes_per_token(args.pack) if args.pack else None
    rng = random.Random(args.seed)
    lengths = [int(x) for x in str(args.prompt).split(",") if x.strip()]
    report = {"cores": args.cores, "prompt_tokens": lengths if len(lengths) > 1 else lengths[0], "output_tokens": args.tokens, "rounds": args.rounds,
              "bytes_per_token": per_token, "load_average_before": os.getloadavg()[0], "runs": []}
    for target in targets:  # warm-up: first-use allocations and page faults of the weights
        for _ in range(max(1, args.warmup)):
            concurrent_round(target, [[rng.randrange(3, args.vocab) for _ in range(lengths[0])]], args.tokens)
    for n in counts:
        bw = same_minute_bandwidth(args)
        limit = bw["read_bandwidth_gb_s"] * 1e9 / per_token if per_token else None
        rounds = {t["name"]: [] for t in targets}
        for r in range(args.rounds):
            prompts = [[rng.randrange(3, args.vocab) for _ in range(lengths[i % len(lengths)])] for i in range(n)]
            order = targets if r % 2 == 0 else list(reversed(targets))
            for target in order:
                rounds[target["name"]].append(stream_figures(concurrent_round(target, prompts, args.tokens), args.tokens))
        for target in targets:
            fs = rounds[target["name"]]
            row = {"server": target["name"], "streams": n, "bandwidth_gb_s": bw["read_bandwidth_gb_s"],
                   "limit_tok_s": limit, "load_average": bw["load_average"]}
            for key in ("aggregate_tok_s", "per_stream_tok_s", "ttft_ms", "ttft_worst_ms"):
                row[key] = statistics.median(f[key] for f in fs)
            row["rounds"] = fs
            report["runs"].append(row)
    report["load_average_after"] = os.getloadavg()[0]
    single = {r["server"]: r["aggregate_tok_s"] for r in report["runs"] if r["streams"] == 1}
    print(f"cores {args.cores}, prompt {args.prompt}, {args.tokens} output tokens, {args.rounds} rounds (medians), "
          f"load average {report['load_average_before']:.1f} -> {report['load_average_after']:.1f}")
    print(f"{'server':10s} {'streams':>7s} {'aggregate':>10s} {'x 1 stream':>10s} {'per stream':>10s} "
          f"{'ttft ms':>8s} {'worst ms':>8s} {'GB/s':>6s} {'limit':>7s} {'of limit':>8s}")
    for r in report["runs"]:
        base = single.get(r["server"])
        scale = r["aggregate_tok_s"] / base if base else float("nan")
        frac = r["per_stream_tok_s"] / r["limit_tok_s"] if r["limit_tok_s"] else float("nan")
        r["aggregate_over_single"] = scale
        r["per_stream_fraction_of_limit"] = frac
        limit_text = f"{r['limit_tok_s']:7.1f}" if r["limit_tok_s"] else f"{'-':>7s}"
        print(f"{r['server']:10s} {r['streams']:7d} {r['aggregate_tok_s']:10.1f} {scale:10.2f} "
              f"{r['per_stream_tok_s']:10.1f} {r['ttft_ms']:8.0f} {r['ttft_worst_ms']:8.0f} "
              f"{r['bandwidth_gb_s']:6.1f} {limit_text} {frac:8.2f}")
    write_report(report, args.json)
    return 0


def figures(times):
    """(time to first token in ms, decode tokens per second, tokens)."""
    if not times:
        return None
    t_first, n_first = times[0]
    t_last, n_last = times[-1]
    rate = (n_last - n_first) / (t_last - t_first) if t_last > t_first else float("nan")
    return t_first * 1e3, rate, n_last


def run_variants(args, pack, env, pin):
    """--streams against one server per --variant, all started here and stopped at the end."""
    started = []
    try:
        for spec in args.variant:
            name, _, switches = spec.partition("=")
            own = dict(env)
            own.update(dict(kv.split("=", 1) for kv in switches.split(",") if kv))
            port = free_port()
            log_fd, log_path = tempfile.mkstemp(prefix=f"zo_bench_server_{name}_{port}_", suffix=".log")
            log = os.fdopen(log_fd, "w")
            proc = subprocess.Popen(pin + [os.path.join(args.build, "src/server/zo-engine-server"),
                                           "--mlx-model-artifacts-dir", pack, "--model-id", "bench", "--port",
                                           str(port)], env=own, stdout=log, stderr=subprocess.STDOUT)
            started.append((proc, log))
            if not wait_ready(port, proc, 300):
                print(f"bench_server: the server of {name} did not become ready; log:", open(log_path).read()[-4000:],
                      file=sys.stderr)
                return 1
            print(f"{name}: {switches} on port {port} (log {log_path})")
            started[-1] = (proc, log, {"name": name, "host": "127.0.0.1", "port": port, "api": "native"})
        return run_streams(args, [s[2] for s in started])
    finally:
        for s in started:
            stop_server(s[0])
            s[1].close()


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
    ap.add_argument("--prompt", default="512",
                    help="prompt tokens; with --streams a list such as 37,128,300,512 that the streams take in turn")
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--vocab", type=int, default=32000, help="prompt ids are drawn from [3, vocab)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--warmup", type=int, default=4,
                    help="untimed requests per side before the rounds (the server also warms itself at load)")
    ap.add_argument("--streams", help="concurrent stream counts, such as 1,4,8 (see the end of the description)")
    ap.add_argument("--url", action="append", default=[], help="NAME=URL of a running server (repeatable)")
    ap.add_argument("--api", action="append", default=[], help="NAME=native|openai (default native)")
    ap.add_argument("--server-env", action="append", default=[], help="KEY=VALUE for the server this script starts")
    ap.add_argument("--variant", action="append", default=[],
                    help="NAME=KEY=VALUE[,KEY=VALUE...]: with --streams, one started server per variant")
    ap.add_argument("--json", help="file for the --streams figures (default: printed after the table)")
    args = ap.parse_args()
    if not args.streams:
        args.prompt = int(args.prompt)
    if args.streams and args.url:
        apis = dict(a.split("=", 1) for a in args.api)
        targets = []
        for spec in args.url:
            name, _, url = spec.partition("=")
            u = urllib.parse.urlparse(url)
            if u.hostname not in ("127.0.0.1", "localhost", "::1"):
                print("bench_server: loopback servers only", file=sys.stderr)
                return 1
            targets.append({"name": name, "host": u.hostname, "port": u.port or 80, "api": apis.get(name, "native")})
        return run_streams(args, targets)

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
    env = dict(os.environ)
    env.update(dict(e.split("=", 1) for e in args.server_env))
    pin = ["taskset", "-c", args.cores]
    args.pack = pack
    if args.streams and args.variant:
        return run_variants(args, pack, env, pin)

    port = free_port()
    # A fresh file of our own, never one planted under a predictable name.
    log_fd, log_path = tempfile.mkstemp(prefix=f"zo_bench_server_{port}_", suffix=".log")
    log = os.fdopen(log_fd, "w")
    server = subprocess.Popen(pin + [os.path.join(args.build, "src/server/zo-engine-server"), "--mlx-model-artifacts-dir",
                                     pack, "--model-id", "bench", "--port", str(port)], env=env, stdout=log,
                              stderr=subprocess.STDOUT)
    worker = None
    if not args.streams:
        worker = subprocess.Popen(pin + [sys.executable, "-c", WORKER, os.path.join(args.build, "python"), pack],
                                  env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if not wait_ready(port, server, 300):
            print("bench_server: the server did not become ready; log:", open(log_path).read()[-4000:],
                  file=sys.stderr)
            return 1
        if args.streams:
            return run_streams(args, [{"name": "zo", "host": "127.0.0.1", "port": port, "api": "native"}])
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
        if worker is not None:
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
