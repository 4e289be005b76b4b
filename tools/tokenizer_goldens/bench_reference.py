#!/usr/bin/env python3
"""The encoding benchmark of src/tokenizer/tokenizer_bench.cpp, run with the reference tokenizers
library (PyPI "tokenizers") on the same 1 MB text, for comparison. Not run in CI.

  ~/.cache/zo-engine/python-env/bin/python tools/tokenizer_goldens/bench_reference.py [tokenizer.json]
"""
import os
import sys
import time

from tokenizers import Tokenizer

LICENSES = ['Apache-2.0', 'Artistic', 'BSD', 'CC0-1.0', 'GFDL-1.2', 'GFDL-1.3', 'GPL-1', 'GPL-2', 'GPL-3',
            'LGPL-2', 'LGPL-2.1', 'LGPL-3', 'MPL-1.1', 'MPL-2.0']
BYTES = 1000000


def cache_dir():
    if os.environ.get('ZO_TOKENIZER_DATA'):
        return os.environ['ZO_TOKENIZER_DATA']
    base = os.environ.get('XDG_CACHE_HOME') or os.path.join(os.path.expanduser('~'), '.cache')
    return os.path.join(base, 'zo-engine', 'tokenizers')


def main():
    file = sys.argv[1] if len(sys.argv) > 1 else os.path.join(cache_dir(), 'qwen3', 'tokenizer.json')
    corpus = b''
    for name in LICENSES:
        with open(os.path.join('/usr/share/common-licenses', name), 'rb') as f:
            corpus += f.read()
    data = corpus * (BYTES // len(corpus) + 1)
    text = data[:BYTES].decode('utf-8')  # the licences are ASCII
    t0 = time.perf_counter()
    tok = Tokenizer.from_file(file)
    # The 1.x interface encodes with the compiled tokenizer; compiling counts as loading.
    if hasattr(tok, 'compile'):
        tok = tok.compile()
    print(f'load: {time.perf_counter() - t0:.3f} s')
    best, n, digest = 1e9, 0, 0
    for run in range(5):
        t0 = time.perf_counter()
        ids = tok.encode(text, add_special_tokens=False).ids
        s = time.perf_counter() - t0
        n = len(ids)
        # FNV-1a over the ids, as the C++ benchmark prints it.
        digest = 0x811C9DC5
        for i in ids:
            digest = ((digest ^ i) * 0x01000193) & 0xFFFFFFFF
        print(f'encode run {run + 1}: {s:.3f} s')
        best = min(best, s)
    print(f'encode 1 MB: {n} tokens (ids digest {digest:08x}), best {best:.3f} s ({1 / best:.2f} MB/s)')


if __name__ == '__main__':
    main()
