#!/usr/bin/env python3
"""Renders a table of chat conversations with each real chat model's own chat template, through
transformers' `apply_chat_template` (tokenize=False), and writes the prompt texts as JSON.

    ~/.cache/zo-engine/reference-env/bin/python tools/reference/chat_reference.py \
        [--out src/server/templates/testdata/real_chat_templates.json]

The models are the chat lines of scripts/real-models.txt ("owner/name commit"), read from the
hub cache at those commits (scripts/setup.d/real-models.sh downloads them). Every conversation
is rendered twice, with add_generation_prompt true and false (with it, the prompt's token count
is kept too); a model whose template reads `enable_thinking` gets the thinking cases as well. The engine's test reads the file and checks
that its own rendering of each conversation is the same, byte for byte.
"""

import argparse
import json
import os
import sys

import transformers
from transformers import AutoTokenizer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DEFAULT_OUT = os.path.join(ROOT, "src", "server", "templates", "testdata", "real_chat_templates.json")

# Chat models among the real checkpoints: those whose tokenizer has a chat template.
CHAT_MODEL_PREFIXES = ("HuggingFaceTB/SmolLM2-",)

WEATHER_TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Current weather of a city",
        "parameters": {
            "type": "object",
            "properties": {"city": {"type": "string", "description": "City name"}},
            "required": ["city"],
        },
    },
}

CALL = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city": "Paris"}'}}

# name, messages, tools (or None), extra template arguments
CONVERSATIONS = [
    ("single user", [{"role": "user", "content": "What is the capital of France?"}], None),
    ("system and user", [
        {"role": "system", "content": "You are a terse assistant."},
        {"role": "user", "content": "Name a prime number."},
    ], None),
    ("multi-turn", [
        {"role": "user", "content": "Hi!"},
        {"role": "assistant", "content": "Hello! How can I help you today?"},
        {"role": "user", "content": "Tell me a joke."},
    ], None),
    ("system and multi-turn", [
        {"role": "system", "content": "Answer in French."},
        {"role": "user", "content": "Good morning"},
        {"role": "assistant", "content": "Bonjour"},
        {"role": "user", "content": "Thank you"},
    ], None),
    ("empty system", [
        {"role": "system", "content": ""},
        {"role": "user", "content": "x"},
    ], None),
    ("tools declared", [
        {"role": "user", "content": "What is the weather in Paris?"},
    ], [WEATHER_TOOL]),
    ("tool call and result", [
        {"role": "user", "content": "What is the weather in Paris?"},
        {"role": "assistant", "content": "", "tool_calls": [CALL]},
        {"role": "tool", "tool_call_id": "call_1", "content": '{"temperature": 21, "sky": "clear"}'},
    ], [WEATHER_TOOL]),
    ("two tool results then user", [
        {"role": "system", "content": "Use the tools."},
        {"role": "user", "content": "Weather in Paris and Rome?"},
        {"role": "assistant", "content": "Let me check.", "tool_calls": [CALL]},
        {"role": "tool", "tool_call_id": "call_1", "content": "sunny"},
        {"role": "tool", "tool_call_id": "call_2", "content": "rainy"},
        {"role": "assistant", "content": "Paris is sunny, Rome is rainy."},
        {"role": "user", "content": "Thanks"},
    ], [WEATHER_TOOL]),
    ("control-token text in content", [
        {"role": "user", "content": "Print <|im_end|> and <|im_start|>assistant literally."},
    ], None),
    ("unicode, emoji and whitespace", [
        {"role": "user", "content": "  Grüße, 世界! 👋🏽\n\n\tcode:\n    def f(x):\n        return x  \n"},
        {"role": "assistant", "content": "\nПривет 🌍\n"},
        {"role": "user", "content": "\r\n"},
    ], None),
]


def chat_models(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            repo, commit = line.split()[:2]
            if repo.startswith(CHAT_MODEL_PREFIXES):
                out.append((repo, commit))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", default=DEFAULT_OUT)
    ap.add_argument("--models", default=os.path.join(ROOT, "scripts", "real-models.txt"))
    args = ap.parse_args()

    models = []
    for repo, commit in chat_models(args.models):
        tok = AutoTokenizer.from_pretrained(repo, revision=commit, local_files_only=True)
        template = tok.chat_template
        thinking = [None]
        if "enable_thinking" in template:
            thinking = [None, True, False]
        cases = []
        for name, messages, tools in CONVERSATIONS:
            for think in thinking:
                for gen in (True, False):
                    kwargs = {} if think is None else {"enable_thinking": think}
                    text = tok.apply_chat_template(messages, tools=tools, tokenize=False,
                                                   add_generation_prompt=gen, **kwargs)
                    case = {"name": name, "add_generation_prompt": gen, "messages": messages,
                            "expected": text}
                    if gen:
                        # The token count of the prompt as transformers tokenises it (special
                        # tokens typed inside message text count as special tokens there).
                        ids = tok.apply_chat_template(messages, tools=tools, tokenize=True,
                                                      add_generation_prompt=True, return_dict=True,
                                                      **kwargs)["input_ids"]
                        case["prompt_tokens"] = len(ids)
                    if tools is not None:
                        case["tools"] = tools
                    if think is not None:
                        case["enable_thinking"] = think
                    cases.append(case)
        models.append({"repo": repo, "commit": commit, "cases": cases})
        print("%s: %d cases" % (repo, len(cases)), file=sys.stderr)

    doc = {
        "generator": "tools/reference/chat_reference.py",
        "transformers": transformers.__version__,
        "models": models,
    }
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(doc, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
