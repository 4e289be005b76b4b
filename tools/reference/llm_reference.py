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
top logits are one consistent record.

The same record is made a second time ("affine4") for the model whose matrices went through the
engine's 4-bit affine quantisation (groups of 64 along each row, as the array runtime's quantise
rounds them: the edge of larger magnitude is the bias, codes round to nearest even, scales and
biases are kept in bfloat16) and back: every 2-D weight whose rows are whole groups, which are the
projections and the embedding that the tied LM head shares. That isolates the engine's quantised
arithmetic from the loss the quantisation itself causes. The JSON is small and committed; the engine's tests read it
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


BITS = 4
GROUP_SIZE = 64


def affine_round_trip(w):
    """w [rows, cols] float32 quantised to BITS-bit affine codes in groups of GROUP_SIZE and back."""
    rows, cols = w.shape
    g = w.reshape(rows, cols // GROUP_SIZE, GROUP_SIZE)
    n_bins = float((1 << BITS) - 1)
    w_min, w_max = g.amin(-1, keepdim=True), g.amax(-1, keepdim=True)
    scale = torch.clamp((w_max - w_min) / n_bins, min=1e-7)
    min_side = w_min.abs() > w_max.abs()
    scale = torch.where(min_side, scale, -scale)
    edge = torch.where(min_side, w_min, w_max)
    q0 = torch.round(edge / scale)
    nonzero = q0 != 0
    scale = torch.where(nonzero, edge / torch.where(nonzero, q0, torch.ones_like(q0)), scale)
    bias = torch.where(nonzero, edge, torch.zeros_like(edge))
    codes = torch.clamp(torch.round((g - bias) / scale), 0, n_bins)
    stored = codes * scale.bfloat16().float() + bias.bfloat16().float()
    return stored.reshape(rows, cols)


@torch.no_grad()
def quantise_in_place(model):
    for _, p in model.named_parameters():
        if p.ndim == 2 and p.shape[1] % GROUP_SIZE == 0:
            p.copy_(affine_round_trip(p.data.float()))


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
        quantise_in_place(model)
        doc["affine4"] = {"bits": BITS, "group_size": GROUP_SIZE,
                          "prompts": [record_prompt(model, tokenizer, *p) for p in PROMPTS]}
        out = os.path.join(args.output, file_name)
        with open(out + ".tmp", "w") as f:
            json.dump(doc, f, separators=(",", ":"))
            f.write("\n")
        os.replace(out + ".tmp", out)
        print("wrote %s" % out)


if __name__ == "__main__":
    main()
