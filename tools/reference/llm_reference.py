#!/usr/bin/env python3
"""Reference outputs of the real language models the tests run, from transformers on the CPU.

For each model (a hub repo at a pinned commit, read from the hub cache) and each fixed prompt it
records, in float32:
  - the prompt's token ids (the chat prompt through the tokenizer's own chat template);
  - the greedy continuation of STEPS tokens (end-of-sequence tokens do not stop it);
  - for every continuation step, the top-TOP_K logits (ids and values) of the position that
    predicts it, computed in one teacher-forced pass over prompt + continuation, the margin
    between the two largest logits there and the log-sum-exp of that whole row (so that the
    reference probabilities of the top ids, and the mass of the rest, are known exactly).
The greedy token of a step is the arg-max of that same teacher-forced pass, so tokens, margins and
top logits are one consistent record. The JSON is small and committed; the engine's tests read it
and never need torch.

Run in the reference environment (tools/reference/setup_env.sh prints its interpreter):
  ~/.cache/zo-engine/reference-env/bin/python tools/reference/llm_reference.py \
      --output src/sdk/real/testdata [--model HuggingFaceTB/SmolLM2-135M-Instruct ...]
"""
import argparse
import json
import os
import sys

import torch
import transformers
from huggingface_hub import snapshot_download

STEPS = 64
TOP_K = 20

# repo id -> (commit, output file name)
MODELS = {
    "HuggingFaceTB/SmolLM2-135M-Instruct": ("12fd25f77366fa6b3b4b768ec3050bf629380bac", "smollm2-135m-instruct.json"),
    "HuggingFaceTB/SmolLM2-360M-Instruct": ("a10cc1512eabd3dde888204e902eca88bddb4951", "smollm2-360m-instruct.json"),
}

# (name, kind, text): "plain" is tokenised as it stands, "chat" is one user message through the
# tokenizer's chat template with the generation prompt appended.
PROMPTS = [
    ("capital", "plain", "The capital of France is"),
    ("story", "plain", "Once upon a time, in a small village by the sea, there lived an old fisherman who"),
    ("code", "plain", "def fibonacci(n):\n    \"\"\"Return the n-th Fibonacci number.\"\"\"\n"),
    ("chat", "chat", "What are the three primary colors? Answer in one sentence."),
]


def prompt_ids(tokenizer, kind, text):
    if kind == "plain":
        return tokenizer(text, add_special_tokens=True)["input_ids"]
    ids = tokenizer.apply_chat_template([{"role": "user", "content": text}], add_generation_prompt=True,
                                        tokenize=True, return_dict=True)["input_ids"]
    return list(ids)


@torch.no_grad()
def logits_of(model, ids):
    """Float32 logits [len(ids), vocab] of one causal pass over ids."""
    out = model(input_ids=torch.tensor([ids], dtype=torch.long))
    return out.logits[0].float()


@torch.no_grad()
def record_prompt(model, tokenizer, name, kind, text):
    ids = prompt_ids(tokenizer, kind, text)
    seq = list(ids)
    for _ in range(STEPS):
        seq.append(int(torch.argmax(logits_of(model, seq)[-1])))
    greedy = seq[len(ids):]
    # One teacher-forced pass over prompt + continuation; row len(ids) - 1 + i predicts step i.
    rows = logits_of(model, seq[:-1])[len(ids) - 1:]
    top = torch.topk(rows, TOP_K, dim=-1)
    argmax = [int(t) for t in torch.argmax(rows, dim=-1)]
    if argmax != greedy:
        sys.exit("%s: the teacher-forced arg-max differs from the step-by-step greedy tokens" % name)
    return {
        "name": name,
        "kind": kind,
        "text": text,
        "prompt_ids": ids,
        "greedy_ids": greedy,
        "margins": [round(float(v[0] - v[1]), 5) for v in top.values],
        "logsumexp": [round(float(v), 5) for v in torch.logsumexp(rows, dim=-1)],
        "top_ids": [[int(i) for i in row] for row in top.indices],
        "top_logits": [[round(float(v), 5) for v in row] for row in top.values],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", required=True, help="folder of the JSON files")
    parser.add_argument("--model", action="append", choices=sorted(MODELS), help="default: every model")
    parser.add_argument("--threads", type=int, default=4)
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    os.makedirs(args.output, exist_ok=True)
    for repo in args.model or sorted(MODELS):
        commit, file_name = MODELS[repo]
        path = snapshot_download(repo, revision=commit)
        tokenizer = transformers.AutoTokenizer.from_pretrained(path)
        model = transformers.AutoModelForCausalLM.from_pretrained(path, dtype=torch.float32,
                                                                  attn_implementation="eager")
        model.eval()
        doc = {
            "model": repo,
            "commit": commit,
            "reference": "transformers %s, torch %s, float32 on the CPU, eager attention" %
                         (transformers.__version__, torch.__version__.split("+")[0]),
            "steps": STEPS,
            "top_k": TOP_K,
            "prompts": [record_prompt(model, tokenizer, *p) for p in PROMPTS],
        }
        out = os.path.join(args.output, file_name)
        with open(out + ".tmp", "w") as f:
            json.dump(doc, f, separators=(",", ":"))
            f.write("\n")
        os.replace(out + ".tmp", out)
        print("wrote %s" % out)


if __name__ == "__main__":
    main()
