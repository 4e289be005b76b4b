#!/usr/bin/env python3
"""Regenerates the tokenizer goldens with the reference tokenizers library (PyPI "tokenizers").

Not run in CI. Usage, with the tests' Python environment (scripts/setup.d/python-env.sh):
  ~/.cache/zo-engine/python-env/bin/python tools/tokenizer_goldens/generate.py [name...]
Real tokenizer files are read from the set-up step's cache (ZO_TOKENIZER_DATA or
~/.cache/zo-engine/tokenizers, filled by scripts/setup.d/tokenizer-data.sh); the small
hand-written ones from src/tokenizer/testdata/small. Goldens are written to
src/tokenizer/testdata/goldens/<name>.json, one compact JSON line each; names given on the
command line limit the run to those files.

A file the installed library refuses to read keeps its committed golden; the run names it and
ends with status 1. The 1.x library refuses two of the small files that 0.x (which wrote the
committed goldens, and still reproduces all of them) reads: bpe_metaspace_fallback (byte
fallback with a vocabulary lacking some <0xNN> pieces) and unigram_nmt (a Metaspace
pre-tokenizer, which 1.x reads only after an offline conversion). Regenerate those two with
tokenizers 0.23.2 in a scratch environment.
"""
import json
import os
import sys

import tokenizers
from tokenizers import Tokenizer

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, '..', '..'))
REAL = ['qwen3', 'llama3', 'gemma3', 'deepseek_v3', 'llama2', 'gptoss']
SMALL_DIR = os.path.join(REPO, 'src', 'tokenizer', 'testdata', 'small')
OUT_DIR = os.path.join(REPO, 'src', 'tokenizer', 'testdata', 'goldens')


def cache_dir():
    if os.environ.get('ZO_TOKENIZER_DATA'):
        return os.environ['ZO_TOKENIZER_DATA']
    base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(base, 'zo-engine', 'tokenizers')


def rng(seed):
    """A small linear congruential generator for the random decode cases (32-bit state)."""
    s = seed & 0xFFFFFFFF

    def next_value():
        nonlocal s
        s = (s * 1664525 + 1013904223) & 0xFFFFFFFF
        return s

    return next_value


def load(file):
    """The tokenizer of `file`, ready to encode and decode. The library's 1.x interface compiles
    the loaded (editable) tokenizer into the one that encodes; 0.x encodes with the loaded one."""
    tok = Tokenizer.from_file(file)
    return tok.compile() if hasattr(tok, 'compile') else tok


def dumps(value):
    # Compact, with non-ASCII text as itself: the goldens' committed form.
    return json.dumps(value, ensure_ascii=False, separators=(',', ':'))


def goldens(name, file, corpus):
    with open(file, encoding='utf-8') as f:
        spec = json.load(f)
    tok = load(file)
    added = spec.get('added_tokens') or []
    texts = list(corpus)
    # Added tokens inside text: a few special and non-special ones.
    picks = [t for t in added if t.get('special')][:3] + [t for t in added if not t.get('special')][:2]
    for i, pick in enumerate(picks):
        a, b = pick['content'], picks[(i + 1) % len(picks)]['content']
        texts.append(f'{a}Hello{b} world {a}\n{b}end')
        texts.append(f'text before {a} and after')
    cases = []
    for text in texts:
        ids = tok.encode(text, add_special_tokens=False).ids
        cases.append({
            'text': text,
            'ids': ids,
            'ids_special': tok.encode(text, add_special_tokens=True).ids,
            'decoded': tok.decode(ids, skip_special_tokens=False),
            'decoded_skip': tok.decode(ids, skip_special_tokens=True),
        })
    # Decoding arbitrary id sequences (partial byte sequences, special tokens mid-stream).
    vocab_size = len(spec['model']['vocab'])
    next_value = rng(len(name) * 7919 + 17)
    decodes = []
    for _ in range(8):
        ids = []
        for _ in range(12):
            r = next_value()
            ids.append(added[r % len(added)]['id'] if added and r % 5 == 0 else r % vocab_size)
        decodes.append({
            'ids': ids,
            'decoded': tok.decode(ids, skip_special_tokens=False),
            'decoded_skip': tok.decode(ids, skip_special_tokens=True),
        })
    out = os.path.join(OUT_DIR, name + '.json')
    with open(out, 'w', encoding='utf-8', newline='\n') as f:
        f.write(dumps({'tokenizer': name, 'cases': cases, 'decodes': decodes}) + '\n')
    print(f'{name}: {len(cases)} cases -> {os.path.relpath(out, REPO)}')


def main(only):
    refused = []

    def run(name, file):
        try:
            goldens(name, file, corpus)
        except ValueError as e:
            refused.append(name)
            print(f'{name}: not read by tokenizers {tokenizers.__version__} ({e}); the committed golden stays',
                  file=sys.stderr)

    with open(os.path.join(HERE, 'corpus.json'), encoding='utf-8') as f:
        corpus = json.load(f)
    os.makedirs(OUT_DIR, exist_ok=True)
    for name in REAL:
        if not only or name in only:
            run(name, os.path.join(cache_dir(), name, 'tokenizer.json'))
    if os.path.isdir(SMALL_DIR):
        for entry in sorted(os.listdir(SMALL_DIR)):
            name = os.path.splitext(entry)[0]
            if not only or name in only:
                run(name, os.path.join(SMALL_DIR, entry))
    return 1 if refused else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
