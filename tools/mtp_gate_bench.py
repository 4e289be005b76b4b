#!/usr/bin/env python3
"""MTP gate benchmark: decode cost of a never-agreeing MTP head against plain decoding.

Generates two packs of the Qwen3-0.6B geometry (4-bit) with tools/test_pack: one whose head
copies the target's choice (every draft accepted) and one whose head never agrees, then runs
zo-engine-bench generate for each configuration and reports the CPU time per decoded token:
CPU(N tokens) - CPU(1 token), divided by N - 1, so that loading, prefill and the first token
drop out while everything the MTP cycle and its gates spend during decoding stays in. The runs
are pinned to one core with one worker thread, which makes CPU time a stable measure on a
loaded machine (wall time is printed beside it). Configurations run interleaved, REPS times.

  tools/mtp_gate_bench.py --build build [--tokens 128] [--reps 3] [--core 7] [--work DIR]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile

DRAFT_ALWAYS = ["ZO_MLX_MTP_FORCE_REQUESTED=1", "ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE=0"]
CONFIGS = [
    ("plain", "miss", ["ZO_NO_SPEC=1"]),
    ("never-agreeing, depth 1, profitability gate", "miss", DRAFT_ALWAYS + ["ZO_MLX_MTP_MAX_DEPTH=1"]),
    ("never-agreeing, cost controller", "miss", DRAFT_ALWAYS + ["ZO_MLX_MTP_COST_MODEL_DEPTH=1"]),
    ("never-agreeing, depth 3, profitability gate", "miss", DRAFT_ALWAYS + ["ZO_MLX_MTP_PROFITABILITY_THROUGHPUT=1"]),
    ("never-agreeing, depth 3, no gate", "miss", DRAFT_ALWAYS),
    ("never-agreeing, cost controller, confidence gate", "miss",
     ["ZO_MLX_MTP_FORCE_REQUESTED=1", "ZO_MLX_MTP_COST_MODEL_DEPTH=1"]),
    ("copy head, depth 1", "copy", DRAFT_ALWAYS + ["ZO_MLX_MTP_MAX_DEPTH=1"]),
    ("copy head, depth 3", "copy", DRAFT_ALWAYS),
]


def run(bench, core, pack, envs, n, prompt):
    env = dict(os.environ)
    for e in envs:
        k, v = e.split("=", 1)
        env[k] = v
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    p = subprocess.run(["taskset", "-c", core, bench, "generate", "--mlx", "--mlx-model-artifacts-dir", pack,
                        "--tokens", prompt, "--max-output-tokens", str(n), "--ignore-eos", "--json"],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return cpu, decode_rate(json.loads(p.stdout)["performance"])


def decode_rate(performance):
    """Tokens per second after the first output token, from the response's performance report
    (0 when the generation time was not measured)."""
    us = performance.get("generation_time_us") or 0
    return performance.get("generation_token_count", 0) * 1e6 / us if us else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--core", default="0")
    ap.add_argument("--work", default=None, help="folder for the packs (kept; default a temporary one)")
    a = ap.parse_args()
    bench = os.path.join(a.build, "src/server/zo-engine-bench")
    make = os.path.join(a.build, "tools/test_pack/make_test_pack")
    work = a.work or tempfile.mkdtemp(prefix="mtp-gate-bench-")
    packs = {}
    for name, head in (("miss", "qwen-miss"), ("copy", "qwen-copy")):
        packs[name] = os.path.join(work, name)
        if not os.path.exists(os.path.join(packs[name], "model-manifest.json")):
            subprocess.run([make, "--out", packs[name], "--family", "qwen3", "--size", "real", "--bits", "4",
                            "--mtp", head], check=True, stdout=subprocess.DEVNULL)
    prompt = ",".join(str(7 + (i * 37) % 900) for i in range(40))
    cpu_ms = {c[0]: [] for c in CONFIGS}
    for r in range(a.reps):
        for name, pack, envs in CONFIGS:
            long_cpu, tok_s = run(bench, a.core, packs[pack], envs, a.tokens, prompt)
            short_cpu, _ = run(bench, a.core, packs[pack], envs, 1, prompt)
            ms = (long_cpu - short_cpu) / (a.tokens - 1) * 1000.0
            cpu_ms[name].append(ms)
            print(f"rep {r}: {name}: {ms:.2f} CPU ms/token (wall {tok_s:.2f} tok/s)", flush=True)
    plain = statistics.median(cpu_ms[CONFIGS[0][0]])
    print(f"\n{a.tokens} tokens, medians of {a.reps} (CPU ms per decoded token; change of tok/s against plain):")
    for name, _, _ in CONFIGS:
        med = statistics.median(cpu_ms[name])
        print(f"  {name:50s} {med:7.2f}  {plain / med - 1:+6.1%}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
