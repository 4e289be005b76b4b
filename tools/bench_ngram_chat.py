"""Decode speed of real chat answers with and without n-gram drafting.

Starts two zo-engine-servers on the same model and cores, one default and one with
--disable-ngram-acceleration, and sends each the same chat prompts (greedy, streamed through
/v1/chat/completions), alternating between them, for ROUNDS rounds. Decode speed of a reply:
(completion tokens - 1) / (time of the last content chunk - time of the first). Prints a
markdown table per prompt (median over rounds), whether both replies are the same text, and the
ratio with / without. Not a test; loopback only.

    python3 tools/bench_ngram_chat.py BUILD MODEL_DIR CORES ROUNDS MAX_TOKENS
    python3 tools/bench_ngram_chat.py build /tmp/smol360M 0-7 2 192

MODEL_DIR is written to (the server puts model-manifest.json there): give it a folder of
symlinks to a hub snapshot, not the snapshot itself. Per-round figures go to
/tmp/ngram-chat-NAME.json, the replies to /tmp/ngram-chat-texts-NAME.txt (NAME: the model
folder's name).
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_process import free_port, wait_ready, stop_server  # noqa: E402

ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
ap.add_argument("build", help="build folder holding src/server/zo-engine-server")
ap.add_argument("model", help="model folder (a hub snapshot's files; model-manifest.json is written there)")
ap.add_argument("cores", help="taskset cores of both servers (their count is the threads)")
ap.add_argument("rounds", type=int, help="rounds over the prompts (at most 20)")
ap.add_argument("max_tokens", type=int, help="max_tokens of every reply")
args = ap.parse_args()
build, model, cores, max_tokens = args.build, args.model, args.cores, args.max_tokens
rounds = max(1, min(args.rounds, 20))
PROMPTS = [
    "Explain how a hash table works, with an example in Python.",
    "Write a Python function that checks whether a string is a palindrome, and explain it.",
    "What are the main differences between TCP and UDP?",
    "Give me a recipe for pancakes.",
    "Write a short story about a robot who learns to paint.",
    "List the planets of the solar system with one fact about each.",
    "Write a SQL query that finds the ten customers with the largest total order value, and explain each clause.",
    "How do I reverse a linked list in C? Show the code.",
]

def start(extra):
    port = free_port()
    env = dict(os.environ)
    log = open(f"/tmp/ngram-chat-server-{port}.log", "w")
    p = subprocess.Popen(["taskset", "-c", cores, f"{build}/src/server/zo-engine-server", "--mlx-model-artifacts-dir",
                          model, "--model-id", "m", "--port", str(port)] + extra, env=env, stdout=log, stderr=log)
    if not wait_ready(port, p, 300):
        stop_server(p); raise SystemExit("server did not start")
    return p, port

def chat(port, prompt):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = {"model": "m", "messages": [{"role": "user", "content": prompt}], "max_tokens": max_tokens,
            "temperature": 0, "stream": True, "stream_options": {"include_usage": True}}
    t0 = time.perf_counter()
    c.request("POST", "/v1/chat/completions", body=json.dumps(body), headers={"content-type": "application/json"})
    r = c.getresponse()
    assert r.status == 200, r.read()[:500]
    times, usage, text = [], None, []
    while True:
        line = r.readline()
        if not line: break
        line = line.decode().strip()
        if not line.startswith("data:"): continue
        d = line[5:].strip()
        if d == "[DONE]": break
        j = json.loads(d)
        if j.get("usage"): usage = j["usage"]
        for ch in j.get("choices") or []:
            piece = (ch.get("delta") or {}).get("content")
            if piece:
                times.append(time.perf_counter() - t0); text.append(piece)
    c.close()
    n = usage["completion_tokens"] if usage else len(times)
    return n, times[0], times[-1], "".join(text)

servers = {"ngram on (default)": start([]), "ngram off": start(["--disable-ngram-acceleration"])}
res = {k: {} for k in servers}
texts = {}
try:
    for name, (p, port) in servers.items():  # one untimed warm-up each
        chat(port, "Hello!")
    for r in range(rounds):
        order = list(servers.items()) if r % 2 == 0 else list(reversed(list(servers.items())))
        for i, pr in enumerate(PROMPTS):
            for name, (p, port) in order:
                n, tf, tl, text = chat(port, pr)
                res[name].setdefault(i, []).append((n, tf, tl))
                texts.setdefault((name, i), text)
finally:
    for p, port in servers.values(): stop_server(p)

print(f"model {model}, cores {cores}, rounds {rounds}, max_tokens {max_tokens}, load {os.getloadavg()[0]:.1f}")
print("| prompt | tokens on/off | same text | decode tok/s on | decode tok/s off | on/off |")
print("|---|---|---|---|---|---|")
tot = {k: [0, 0.0] for k in servers}
ratios = []
names = list(servers)
for i, pr in enumerate(PROMPTS):
    row = []
    for k in names:
        rates = [(n - 1) / (tl - tf) for n, tf, tl in res[k][i] if tl > tf]
        med = statistics.median(rates)
        row.append((res[k][i][0][0], med))
        tot[k][0] += res[k][i][0][0]; tot[k][1] += res[k][i][0][0] / med
    same = texts[(names[0], i)] == texts[(names[1], i)]
    ratios.append(row[0][1] / row[1][1])
    print(f"| {pr[:48]} | {row[0][0]}/{row[1][0]} | {'yes' if same else 'no'} | {row[0][1]:.1f} | {row[1][1]:.1f} | {row[0][1]/row[1][1]:.3f} |")
print(f"| all (tokens / summed median decode time) | {tot[names[0]][0]}/{tot[names[1]][0]} | | {tot[names[0]][0]/tot[names[0]][1]:.1f} | {tot[names[1]][0]/tot[names[1]][1]:.1f} | {(tot[names[0]][0]/tot[names[0]][1])/(tot[names[1]][0]/tot[names[1]][1]):.3f} |")
print(f"median per-prompt ratio on/off: {statistics.median(ratios):.3f}")
json.dump({k: {str(i): v for i, v in d.items()} for k, d in res.items()}, open(f"/tmp/ngram-chat-{os.path.basename(model)}.json", "w"))
with open(f"/tmp/ngram-chat-texts-{os.path.basename(model)}.txt", "w") as f:
    for (k, i), t in texts.items(): f.write(f"=== {k} / {PROMPTS[i]}\n{t}\n")
