#!/usr/bin/env python3
"""Writes the small hand-written tokenizer.json files of src/tokenizer/testdata/small.

Each file exercises a few components (models, normalizers, pre-tokenizers, decoders, added-token
options); generate.py then records the reference library's encodings of the corpus for them.
Run: python3 tools/tokenizer_goldens/make_small.py
"""
import base64
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, '..', '..', 'src', 'tokenizer', 'testdata', 'small')

ASCII = [chr(c) for c in range(0x21, 0x7f)]
META = '\u2581'
BYTES = ['<0x%02X>' % b for b in range(256)]


def bytes_to_unicode():
    bs = list(range(0x21, 0x7f)) + list(range(0xa1, 0xad)) + list(range(0xae, 0x100))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


BYTE_LEVEL = bytes_to_unicode()


def bpe_model(base, merges, **options):
    """A BPE model whose vocabulary is `base` plus every merge result."""
    vocab = {}
    for t in base:
        vocab.setdefault(t, len(vocab))
    prefix = options.get('continuing_subword_prefix') or ''
    pairs = []
    for m in merges:
        a, b = m if isinstance(m, tuple) else m.split(' ')
        for t in (a, b):
            vocab.setdefault(t, len(vocab))
        merged = a + (b[len(prefix):] if prefix and b.startswith(prefix) else b)
        vocab.setdefault(merged, len(vocab))
        pairs.append([a, b])
    model = {'type': 'BPE', 'dropout': None, 'unk_token': None, 'continuing_subword_prefix': None,
             'end_of_word_suffix': None, 'fuse_unk': False, 'byte_fallback': False,
             'ignore_merges': False, 'vocab': vocab, 'merges': pairs}
    model.update(options)
    return model


def added(content, id, special=True, **kw):
    t = {'id': id, 'content': content, 'single_word': False, 'lstrip': False, 'rstrip': False,
         'normalized': not special, 'special': special}
    t.update(kw)
    return t


def doc(model, normalizer=None, pre_tokenizer=None, decoder=None, post_processor=None, added_tokens=()):
    return {'version': '1.0', 'truncation': None, 'padding': None, 'added_tokens': list(added_tokens),
            'normalizer': normalizer, 'pre_tokenizer': pre_tokenizer, 'post_processor': post_processor,
            'decoder': decoder, 'model': model}


def charsmap(mapping):
    """A SentencePiece precompiled charsmap: darts-clone double array + NUL-terminated strings."""
    blob = b''
    values = {}
    for key in sorted(mapping):
        values[key.encode()] = len(blob)
        blob += mapping[key].encode() + b'\0'
    # Trie over the keys' bytes.
    root = {}
    for key in values:
        node = root
        for b in key:
            node = node.setdefault(b, {})
        node[None] = values[key]
    units = {0: 0}
    used = {0}
    queue = [(root, 0)]
    while queue:
        node, pos = queue.pop(0)
        labels = [c for c in node if c is not None]
        base = 256
        while True:
            slots = [base ^ c for c in labels] + ([base] if None in node else [])
            if not any(s in used for s in slots):
                break
            base += 256
        offset = pos ^ base
        assert offset < (1 << 21)
        units[pos] = units.get(pos, 0) | (offset << 10) | ((1 << 8) if None in node else 0)
        if None in node:
            used.add(base)
            units[base] = (1 << 31) | node[None]
        for c in labels:
            used.add(base ^ c)
            units[base ^ c] = c
            queue.append((node[c], base ^ c))
    size = max(units) + 1
    array = b''.join(struct.pack('<I', units.get(i, 0)) for i in range(size))
    return base64.b64encode(struct.pack('<I', len(array)) + array + blob).decode()


def files():
    out = {}
    # Byte-level BPE with the GPT-2 regex, prefix space, added-token options and RoBERTa markers.
    bl = [BYTE_LEVEL[b] for b in range(256)]
    merges = ['Ġ t', 'h e', 'Ġt he', 'i n', 'in g', 'e r', 'Ġ a', 'o n', 'Ġ w', 'o r', 'Ġw or',
              'l d', 'Ġwor ld', 'e l', 'el l', 'ell o', 'H ello', 'Ġ H', 'ĠH ello', 'Ġ Ġ', 'ĠĠ Ġ',
              'Ċ Ċ', 'ä ½', 'Ã ©']
    out['bpe_bytelevel'] = doc(
        bpe_model(bl, merges),
        normalizer={'type': 'Sequence', 'normalizers': [
            {'type': 'NFKC'}, {'type': 'Replace', 'pattern': {'Regex': '\\s{4,}'}, 'content': '\t'}]},
        pre_tokenizer={'type': 'ByteLevel', 'add_prefix_space': True, 'trim_offsets': True, 'use_regex': True},
        decoder={'type': 'ByteLevel', 'add_prefix_space': True, 'trim_offsets': True, 'use_regex': True},
        post_processor={'type': 'RobertaProcessing', 'sep': ['</s>', 1001], 'cls': ['<s>', 1000],
                        'trim_offsets': True, 'add_prefix_space': True},
        added_tokens=[added('<s>', 1000), added('</s>', 1001), added('<mask>', 1002, lstrip=True),
                      added('[word]', 1003, special=False, single_word=True, normalized=False),
                      added('hello', 1004, special=False, rstrip=True),
                      added('ＸＹ', 1005, special=False, normalized=True)])
    # Byte-level normalizer with a per-character split and a word-level vocabulary.
    out['wordlevel_bytelevel'] = doc(
        {'type': 'WordLevel', 'vocab': dict({c: i for i, c in enumerate(bl)}, **{'<unk>': 256}),
         'unk_token': '<unk>'},
        normalizer={'type': 'ByteLevel'},
        pre_tokenizer={'type': 'Split', 'pattern': {'Regex': '.'}, 'behavior': 'Isolated', 'invert': False},
        decoder={'type': 'ByteLevel', 'add_prefix_space': False, 'trim_offsets': False, 'use_regex': False})
    # SentencePiece-style BPE: metaspace, byte fallback, fused unknowns.
    letters = [META] + [chr(c) for c in range(ord('a'), ord('z') + 1)] + [chr(c) for c in range(ord('A'), ord('Z') + 1)]
    out['bpe_metaspace_fallback'] = doc(
        bpe_model(['<unk>', '<s>', '</s>'] + BYTES[:0x80] + letters + list('.,!?\''),
                  ['▁ t', 'h e', '▁t he', 'i n', 'in g', '▁ a', 'e r', 'o n', 'l l', 'e ll', 'H ell', 'Hell o', '▁ w', 'o r', '▁w or', 'l d', '▁wor ld'],
                  unk_token='<unk>', fuse_unk=True, byte_fallback=True),
        normalizer={'type': 'Sequence', 'normalizers': [
            {'type': 'Strip', 'strip_left': False, 'strip_right': True}, {'type': 'NFC'}]},
        pre_tokenizer={'type': 'Metaspace', 'replacement': META, 'prepend_scheme': 'first', 'split': True},
        decoder={'type': 'Sequence', 'decoders': [
            {'type': 'ByteFallback'}, {'type': 'Metaspace', 'replacement': META, 'prepend_scheme': 'first', 'split': True}]},
        post_processor={'type': 'TemplateProcessing',
                        'single': [{'SpecialToken': {'id': '<s>', 'type_id': 0}}, {'Sequence': {'id': 'A', 'type_id': 0}},
                                   {'SpecialToken': {'id': '</s>', 'type_id': 0}}],
                        'pair': [{'Sequence': {'id': 'A', 'type_id': 0}}, {'Sequence': {'id': 'B', 'type_id': 1}}],
                        'special_tokens': {'<s>': {'id': '<s>', 'ids': [1], 'tokens': ['<s>']},
                                           '</s>': {'id': '</s>', 'ids': [2], 'tokens': ['</s>']}}},
        added_tokens=[added('<unk>', 0), added('<s>', 1), added('</s>', 2)])
    # Llama-2 style: Prepend + Replace normalizers, Replace/ByteFallback/Fuse/Strip decoders.
    out['bpe_prepend'] = doc(
        bpe_model(['<unk>', '<s>', '</s>'] + BYTES + letters, ['▁ t', 'h e', '▁t he', 'i n', '▁ a', 'o r', '▁ w'],
                  unk_token='<unk>', fuse_unk=True, byte_fallback=True),
        normalizer={'type': 'Sequence', 'normalizers': [
            {'type': 'Prepend', 'prepend': META}, {'type': 'Replace', 'pattern': {'String': ' '}, 'content': META}]},
        decoder={'type': 'Sequence', 'decoders': [
            {'type': 'Replace', 'pattern': {'String': META}, 'content': ' '}, {'type': 'ByteFallback'},
            {'type': 'Fuse'}, {'type': 'Strip', 'content': ' ', 'start': 1, 'stop': 0}]},
        added_tokens=[added('<unk>', 0), added('<s>', 1), added('</s>', 2)])
    # End-of-word suffix BPE, Whitespace + Punctuation, BPE decoder.
    lower = [chr(c) for c in range(ord('a'), ord('z') + 1)]
    out['bpe_suffix'] = doc(
        bpe_model(['<unk>'] + lower + [c + '</w>' for c in lower] + list('0123456789.,!?;:\'"()-_') ,
                  ['t h', 'th e</w>', 'i n', 'in g</w>', 'e r</w>', 'o n', 'a n', 'an d</w>', 'h e', 'l l', 'he ll', 'hell o</w>'],
                  unk_token='<unk>', end_of_word_suffix='</w>'),
        normalizer={'type': 'Sequence', 'normalizers': [{'type': 'NFKD'}, {'type': 'Lowercase'}]},
        pre_tokenizer={'type': 'Sequence', 'pretokenizers': [
            {'type': 'Whitespace'}, {'type': 'Punctuation', 'behavior': 'Isolated'}]},
        decoder={'type': 'BPEDecoder', 'suffix': '</w>'})
    # Continuing-subword-prefix BPE; scripts, delimiter and digit splits; WordPiece decoder.
    out['bpe_prefix'] = doc(
        bpe_model(['[UNK]'] + ASCII + ['##' + c for c in ASCII] + list('中文混合字数'),
                  ['t ##h', 'th ##e', 'i ##n', 'in ##g', 'e ##r', 'o ##n', 'a ##n', 'an ##d', '##e ##r', '##i ##n', '##in ##g'],
                  unk_token='[UNK]', continuing_subword_prefix='##'),
        normalizer={'type': 'Sequence', 'normalizers': [
            {'type': 'NFKC'}, {'type': 'Replace', 'pattern': {'String': '\t'}, 'content': ' '}]},
        pre_tokenizer={'type': 'Sequence', 'pretokenizers': [
            {'type': 'WhitespaceSplit'}, {'type': 'UnicodeScripts'}, {'type': 'CharDelimiterSplit', 'delimiter': '-'},
            {'type': 'Digits', 'individual_digits': True}]},
        decoder={'type': 'WordPiece', 'prefix': '##', 'cleanup': True})
    # Every split behaviour (and invert) in turn, shown by where merges can happen.
    out['bpe_splits'] = doc(
        bpe_model(['<unk>'] + ASCII + [' '], ['t h', 'th e', 'e ,', 'o ,', 'l l', 'e l', 'H e', 'He l', 'T h', 'Th e', 'd .', 'o !', 'r ,', (',', ' '), ('e', ' ')],
                  unk_token='<unk>'),
        pre_tokenizer={'type': 'Sequence', 'pretokenizers': [
            {'type': 'Split', 'pattern': {'Regex': '[,.!?;]'}, 'behavior': 'MergedWithPrevious', 'invert': False},
            {'type': 'Split', 'pattern': {'Regex': '[A-Z]'}, 'behavior': 'MergedWithNext', 'invert': False},
            {'type': 'Split', 'pattern': {'String': 'th'}, 'behavior': 'Contiguous', 'invert': True},
            {'type': 'Split', 'pattern': {'Regex': '\\d+'}, 'behavior': 'Removed', 'invert': False},
            {'type': 'Split', 'pattern': {'Regex': '\\s'}, 'behavior': 'Isolated', 'invert': True}]},
        decoder={'type': 'Fuse'},
        post_processor={'type': 'TemplateProcessing',
                        'single': [{'Sequence': {'id': 'A', 'type_id': 0}}, {'SpecialToken': {'id': '<unk>', 'type_id': 0}}],
                        'pair': [{'Sequence': {'id': 'A', 'type_id': 0}}, {'Sequence': {'id': 'B', 'type_id': 1}}],
                        'special_tokens': {'<unk>': {'id': '<unk>', 'ids': [0], 'tokens': ['<unk>']}}})
    out['bpe_splits']['truncation'] = {'direction': 'Right', 'max_length': 20, 'strategy': 'LongestFirst', 'stride': 2}
    out['bpe_splits']['padding'] = {'strategy': 'BatchLongest', 'direction': 'Left', 'pad_to_multiple_of': 8,
                                    'pad_id': 5, 'pad_type_id': 0, 'pad_token': '#'}
    # Patterns that match empty strings, under each behaviour.
    out['bpe_empty_matches'] = doc(
        bpe_model(['<unk>'] + ASCII + [' '], ['t h', 'th e', 'e ,', 'o ,', 'l l', 'e l', 'H e', 'He l', 'o r', 'l d', ('o', ' '), (' ', 'w')],
                  unk_token='<unk>'),
        pre_tokenizer={'type': 'Sequence', 'pretokenizers': [
            {'type': 'Split', 'pattern': {'Regex': 'x*'}, 'behavior': 'MergedWithPrevious', 'invert': False},
            {'type': 'Split', 'pattern': {'Regex': '\\b'}, 'behavior': 'Contiguous', 'invert': False},
            {'type': 'Split', 'pattern': {'Regex': 'l*'}, 'behavior': 'MergedWithNext', 'invert': False},
            {'type': 'Split', 'pattern': {'Regex': 'o?'}, 'behavior': 'Isolated', 'invert': False}]},
        decoder={'type': 'Fuse'})
    # BERT: normalizer, pre-tokenizer, WordPiece model and decoder, [CLS]/[SEP].
    words = ['the', 'quick', 'brown', 'fox', 'hello', 'world', 'how', 'are', 'you', 'cafe', 'naive',
             'def', 'return', 'for', 'int', 'don', "'", 't', 'won', 'it', 's', 'they', 're']
    pieces = ['##' + w for w in ['ing', 'ed', 's', 'er', 'ly', 'n', 'e', 'a', 'o', 'i', 't', 'r']]
    vocab = ['[PAD]', '[UNK]', '[CLS]', '[SEP]', '[MASK]'] + ASCII + ['##' + c for c in ASCII] + words + pieces + list('我爱自然语言处理今天')
    out['wordpiece_bert'] = doc(
        {'type': 'WordPiece', 'unk_token': '[UNK]', 'continuing_subword_prefix': '##',
         'max_input_chars_per_word': 20, 'vocab': {t: i for i, t in enumerate(dict.fromkeys(vocab))}},
        normalizer={'type': 'BertNormalizer', 'clean_text': True, 'handle_chinese_chars': True,
                    'strip_accents': None, 'lowercase': True},
        pre_tokenizer={'type': 'BertPreTokenizer'},
        decoder={'type': 'WordPiece', 'prefix': '##', 'cleanup': True},
        post_processor={'type': 'BertProcessing', 'sep': ['[SEP]', 3], 'cls': ['[CLS]', 2]},
        added_tokens=[added('[PAD]', 0), added('[UNK]', 1), added('[CLS]', 2), added('[SEP]', 3),
                      added('[MASK]', 4, lstrip=True)])
    # Truncation (from the left, special tokens counted) and fixed padding.
    out['wordpiece_trunc_pad'] = dict(out['wordpiece_bert'],
        truncation={'direction': 'Left', 'max_length': 12, 'strategy': 'LongestFirst', 'stride': 0},
        padding={'strategy': {'Fixed': 16}, 'direction': 'Right', 'pad_to_multiple_of': None,
                 'pad_id': 0, 'pad_type_id': 0, 'pad_token': '[PAD]'})
    # Unigram with byte fallback, the precompiled charsmap and metaspace.
    uni = [('<unk>', 0.0), ('<s>', 0.0), ('</s>', 0.0)] + [(b, 0.0) for b in BYTES]
    words = ['▁the', '▁quick', '▁brown', '▁fox', '▁hello', '▁world', '▁how', '▁are', '▁you', 'ing', 'ed',
             '▁a', '▁is', 'er', 'ly', '▁', 'he', 'llo', 'wor', 'ld', '▁h', 'ell', 'o', '▁w', 'rld', '我', '爱', 'fi', '1']
    uni += [(w, -1.0 - 0.37 * i) for i, w in enumerate(words)]
    uni += [(c, -8.0 - 0.01 * i) for i, c in enumerate(lower + [c.upper() for c in lower] + list('.,!?\'0123456789'))]
    cmap = charsmap({'ﬁ': 'fi', 'Ａ': 'A', 'Ｂ': 'B', '①': '1', '\u3000': ' ', 'e\u0301': 'é', 'ＡＢ': 'ab'})
    out['unigram_precompiled'] = doc(
        {'type': 'Unigram', 'unk_id': 0, 'byte_fallback': True, 'vocab': [list(p) for p in uni]},
        normalizer={'type': 'Sequence', 'normalizers': [
            {'type': 'Precompiled', 'precompiled_charsmap': cmap},
            {'type': 'Replace', 'pattern': {'Regex': ' {2,}'}, 'content': ' '}]},
        pre_tokenizer={'type': 'Metaspace', 'replacement': META, 'prepend_scheme': 'always', 'split': True},
        decoder={'type': 'Sequence', 'decoders': [
            {'type': 'ByteFallback'}, {'type': 'Metaspace', 'replacement': META, 'prepend_scheme': 'always', 'split': True}]},
        added_tokens=[added('<unk>', 0), added('<s>', 1), added('</s>', 2)])
    # Unigram without byte fallback (fused unknowns), NMT + NFD + StripAccents, unsplit metaspace.
    uni2 = [('<unk>', 0.0), ('<pad>', 0.0)] + [(w, -1.0 - 0.5 * i) for i, w in enumerate(words)]
    uni2 += [(c, -6.0 - 0.01 * i) for i, c in enumerate(lower + list(' .,'))]
    out['unigram_nmt'] = doc(
        {'type': 'Unigram', 'unk_id': 0, 'vocab': [list(p) for p in uni2]},
        normalizer={'type': 'Sequence', 'normalizers': [
            {'type': 'Nmt'}, {'type': 'NFD'}, {'type': 'StripAccents'}, {'type': 'Lowercase'},
            {'type': 'Strip', 'strip_left': True, 'strip_right': True}]},
        pre_tokenizer={'type': 'Sequence', 'pretokenizers': [
            {'type': 'Split', 'pattern': {'Regex': '\\d+'}, 'behavior': 'MergedWithPrevious', 'invert': False},
            {'type': 'Split', 'pattern': {'String': 'o'}, 'behavior': 'MergedWithNext', 'invert': False},
            {'type': 'Metaspace', 'replacement': META, 'prepend_scheme': 'never', 'split': False}]},
        decoder={'type': 'Sequence', 'decoders': [
            {'type': 'Replace', 'pattern': {'Regex': '▁+'}, 'content': ' '},
            {'type': 'Strip', 'content': ' ', 'start': 1, 'stop': 0}]},
        added_tokens=[added('<unk>', 0), added('<pad>', 1)])
    # Character-level WordLevel with a CTC decoder.
    chars = ['<pad>', '<unk>', '|'] + lower + list("'.,!?")
    out['wordlevel_ctc'] = doc(
        {'type': 'WordLevel', 'vocab': {c: i for i, c in enumerate(chars)}, 'unk_token': '<unk>'},
        normalizer={'type': 'Sequence', 'normalizers': [
            {'type': 'Lowercase'}, {'type': 'Replace', 'pattern': {'String': ' '}, 'content': '|'}]},
        pre_tokenizer={'type': 'Split', 'pattern': {'Regex': '.'}, 'behavior': 'Isolated', 'invert': False},
        decoder={'type': 'CTC', 'pad_token': '<pad>', 'word_delimiter_token': '|', 'cleanup': True},
        added_tokens=[added('<pad>', 0)])
    return out


if __name__ == '__main__':
    os.makedirs(OUT, exist_ok=True)
    for name, d in files().items():
        with open(os.path.join(OUT, name + '.json'), 'w') as f:
            json.dump(d, f, ensure_ascii=False, indent=1)
            f.write('\n')
        print(name)
