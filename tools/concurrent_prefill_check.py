#!/usr/bin/env python3
"""Concurrent requests against the same requests run alone, through zo-engine-server.

Sends N greedy requests to one server together (or --stagger-ms apart), each with its own
random prompt, then sends every prompt again alone, one after another, and compares each
request's output token ids and sampled-token log-probabilities (the native
/v1/generate/stream route, "logprobs" in its sampling) bit for bit. For every request it also
prints the step that gave its first token (step id, requests and tokens the step scheduled,
the runner's time in it), so that prompts prefilled in one shared step show as one step id.
The step reports the streams' step events carry (their route decisions) are counted too: how
many steps staged a batched prefill and how many rows. A step that gave a stream no token
reaches that stream folded into its next step event, so such a step may go uncounted.

Two servers are started here on --pack, both pinned to --cores with the same --server-env
switches: one takes the concurrent requests, the other the lone runs. A prompt sent again to
the server that has seen it would find its prefix there (the prompt-prefix cache, or the
engine's block index even with that cache off) and take another road.

    python3 tools/concurrent_prefill_check.py --build build --pack /tmp/int8p-135M-bf16 \
        --cores 11-12 --streams 4,8 --prompt 128 --tokens 24 --vocab 49152 \
        --server-env ZO_MLX_BATCHED_PREFILL=1 --server-env ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED=1
    ... --prompt 37,128,300,512        # prompt lengths taken in turn by the streams
    ... --stagger-ms 5                 # stream i starts i x 5 ms after the first
    ... --cancel 1                     # stream 1 closes its connection before reading a token

Exit status 0 when every request that ran to the end equals its lone run, 1 otherwise. Not
a test; loopback only.
"""
import argparse
import http.client
import json
import os
import random
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import free_port, sse_events, stop_server, wait_ready  # noqa: E402

REJECTED = ("zo_mlx_batched_prefill_rejected_flag_disabled", "zo_mlx_batched_prefill_rejected_model_capability")


def step_summary(step):
    """(requests, tokens, batched prefill rows, cohorts, forward errors, rejected prompts) of one
    step report, from its route decisions (0 where the step wrote none)."""
    d = (step.get("route") or {}).get("crossover_decisions") or {}
    return (step.get("scheduled_requests") or 0, step.get("scheduled_tokens") or 0,
            d.get("zo_mlx_batched_prefill_rows", 0), d.get("zo_mlx_batched_prefill_cohorts", 0),
            d.get("zo_mlx_batched_prefill_forward_errors", 0), sum(d.get(k, 0) for k in REJECTED))


def stream_request(port, prompt, tokens, cancel=False):
    """One greedy generation through /v1/generate/stream. Returns a dict with the tokens, the
    log-probabilities, the time to the first token and the step that gave it; with cancel, the
    connection is closed right after the request is sent (the result then holds no tokens)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=900)
    body = {"input_tokens": prompt, "max_output_tokens": tokens,
            "sampling": {"ignore_eos": True, "temperature": 0.0, "logprobs": True}}
    t0 = time.perf_counter()
    conn.request("POST", "/v1/generate/stream", body=json.dumps(body).encode(),
                 headers={"content-type": "application/json"})
    out = {"tokens": [], "logprobs": [], "ttft_ms": None, "first_step": None, "error": None, "steps": {}}
    if cancel:
        conn.sock.close()
        conn.close()
        return out
    resp = conn.getresponse()
    if resp.status != 200:
        out["error"] = f"status {resp.status}: {resp.read()[:500]!r}"
        return out
    for event, payload in sse_events(resp):
        doc = json.loads(payload)
        if event == "error":
            out["error"] = payload[:500]
        step = doc.get("step") if event == "step" else None
        if step and step.get("step_id") is not None:
            out["steps"][step["step_id"]] = step_summary(step)
        if event != "step" or not doc.get("delta_tokens"):
            continue
        if out["ttft_ms"] is None:
            out["ttft_ms"] = (time.perf_counter() - t0) * 1e3
            step = doc.get("step") or {}
            out["first_step"] = {k: step.get(k) for k in
                                 ("step_id", "scheduled_requests", "scheduled_tokens", "runner_time_us")}
        out["tokens"].extend(doc["delta_tokens"])
        out["logprobs"].extend(doc.get("delta_token_logprobs") or [None] * len(doc["delta_tokens"]))
    conn.close()
    return out


def together(port, prompts, tokens, stagger_ms, cancel):
    """All prompts at once (stream i after i x stagger_ms), each on its own connection."""
    results = [None] * len(prompts)
    start = threading.Barrier(len(prompts))

    def one(i):
        start.wait()
        if stagger_ms:
            time.sleep(i * stagger_ms / 1e3)
        try:
            results[i] = stream_request(port, prompts[i], tokens, cancel=i in cancel)
        except Exception as e:  # reported with the results
            results[i] = {"tokens": [], "logprobs": [], "ttft_ms": None, "first_step": None, "error": repr(e),
                          "steps": {}}

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(prompts))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def steps_of(results):
    """The distinct steps (by step id) that the step events of these runs carried."""
    steps = {}
    for r in results:
        if r:
            steps.update(r["steps"])
    return list(steps.values())


def staged_summary(steps):
    staged = [s for s in steps if s[2] > 0]
    return {"steps": len(steps), "staging_steps": len(staged), "staged_rows": sum(s[2] for s in staged),
            "cohorts": sum(s[3] for s in staged), "forward_errors": sum(s[4] for s in steps),
            "rejected": sum(s[5] for s in steps)}


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return None if len(a) == len(b) else min(len(a), len(b))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--server", help="server binary (default: BUILD/src/server/zo-engine-server)")
    ap.add_argument("--pack", required=True, help="model folder with a model-manifest.json")
    ap.add_argument("--cores", default="11-12", help="taskset cores of the server")
    ap.add_argument("--streams", default="4,8", help="concurrent request counts, such as 4,8")
    ap.add_argument("--prompt", default="128", help="prompt lengths, taken in turn by the streams")
    ap.add_argument("--tokens", type=int, default=24, help="output tokens per request")
    ap.add_argument("--vocab", type=int, default=49152, help="prompt ids are drawn from [3, vocab)")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--rounds", type=int, default=1, help="concurrent rounds per stream count")
    ap.add_argument("--stagger-ms", type=float, default=0.0, help="stream i starts i x this after the first")
    ap.add_argument("--cancel", default="", help="stream indices that close their connection at once")
    ap.add_argument("--server-env", action="append", default=[], help="KEY=VALUE for the server")
    ap.add_argument("--json", help="file for the results")
    args = ap.parse_args()

    server = args.server or os.path.join(args.build, "src", "server", "zo-engine-server")
    lengths = [int(x) for x in args.prompt.split(",") if x.strip()]
    cancel = {int(x) for x in args.cancel.split(",") if x.strip()}
    env = dict(os.environ)
    for kv in args.server_env:
        k, _, v = kv.partition("=")
        env[k] = v
    servers = []
    for role in ("together", "alone"):
        port = free_port()
        log = tempfile.NamedTemporaryFile(prefix=f"concurrent_prefill_{role}_", suffix=".err", delete=False)
        proc = subprocess.Popen(["taskset", "-c", args.cores, server, "--mlx-model-artifacts-dir", args.pack,
                                 "--model-id", "bench", "--port", str(port)],
                                env=env, stdout=subprocess.DEVNULL, stderr=log)
        servers.append((port, proc, log))
    (port, proc, log), (alone_port, alone_proc, alone_log) = servers
    rng = random.Random(args.seed)
    report = {"pack": args.pack, "cores": args.cores, "server_env": args.server_env, "prompt": lengths,
              "tokens": args.tokens, "stagger_ms": args.stagger_ms, "cancel": sorted(cancel),
              "load_average_before": os.getloadavg()[0], "cases": []}
    all_equal = True
    try:
        for p, pr, lg in servers:
            if not wait_ready(p, pr, 300):
                raise SystemExit(f"server did not become ready; its log: {lg.name}")
            stream_request(p, [rng.randrange(3, args.vocab) for _ in range(16)], 2)  # first-use warm-up
        for n in [int(x) for x in args.streams.split(",") if x.strip()]:
            for r in range(args.rounds):
                prompts = [[rng.randrange(3, args.vocab) for _ in range(lengths[i % len(lengths)])] for i in range(n)]
                conc = together(port, prompts, args.tokens, args.stagger_ms, cancel)
                steps_together = steps_of(conc)
                alone = []
                for i, p in enumerate(prompts):
                    alone.append(stream_request(alone_port, p, args.tokens) if i not in cancel else None)
                steps_alone = steps_of(alone)
                case = {"streams": n, "round": r, "together_steps": staged_summary(steps_together),
                        "alone_steps": staged_summary(steps_alone), "requests": []}
                print(f"{n} streams, round {r}: {case['together_steps']}")
                for i, (c, a) in enumerate(zip(conc, alone)):
                    row = {"stream": i, "prompt_len": len(prompts[i]), "ttft_ms": c["ttft_ms"],
                           "first_step": c["first_step"], "error": c["error"]}
                    if i in cancel:
                        row["cancelled"] = True
                    else:
                        tok_diff = first_difference(c["tokens"], a["tokens"])
                        lp_diff = first_difference(c["logprobs"], a["logprobs"])
                        row.update({"tokens": len(c["tokens"]), "tokens_equal": tok_diff is None,
                                    "first_token_difference": tok_diff, "logprobs_equal": lp_diff is None,
                                    "first_logprob_difference": lp_diff, "alone_ttft_ms": a["ttft_ms"],
                                    "first_logprob": c["logprobs"][:1], "alone_first_logprob": a["logprobs"][:1]})
                        if lp_diff is not None and lp_diff < min(len(c["logprobs"]), len(a["logprobs"])):
                            row["logprob_at_difference"] = [c["logprobs"][lp_diff], a["logprobs"][lp_diff]]
                        ok = c["error"] is None and a["error"] is None and tok_diff is None and lp_diff is None
                        all_equal = all_equal and ok and len(c["tokens"]) == args.tokens
                    case["requests"].append(row)
                    fs = row["first_step"] or {}
                    print(f"  stream {i}: prompt {row['prompt_len']:5d}  ttft {row['ttft_ms'] or 0:8.0f} ms  "
                          f"first-token step {fs.get('step_id')} ({fs.get('scheduled_requests')} requests, "
                          f"{fs.get('scheduled_tokens')} tokens, runner {(fs.get('runner_time_us') or 0) / 1e3:.0f} ms)"
                          + ("  cancelled" if i in cancel else
                             f"  tokens {'equal' if row['tokens_equal'] else 'DIFFER at ' + str(row['first_token_difference'])}"
                             f", logprobs {'equal' if row['logprobs_equal'] else 'DIFFER at ' + str(row['first_logprob_difference'])}")
                          + (f"  error {row['error']}" if row["error"] else ""))
                report["cases"].append(case)
        report["server_alive"] = proc.poll() is None and alone_proc.poll() is None
        if not report["server_alive"]:
            all_equal = False
    finally:
        for _, pr, lg in servers:
            stop_server(pr)
            lg.close()
    report["load_average_after"] = os.getloadavg()[0]
    report["all_equal"] = all_equal
    print(f"load average {report['load_average_before']:.1f} -> {report['load_average_after']:.1f}; "
          f"every finished request equal to its lone run: {all_equal}; server logs {log.name}, {alone_log.name}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0 if all_equal else 1


if __name__ == "__main__":
    sys.exit(main())
