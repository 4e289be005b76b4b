#!/usr/bin/env python3
"""Reference transcriptions of the spoken test clips by the real Whisper checkpoint, from
transformers on the CPU.

The clips are a few fixed English sentences spoken by espeak-ng, resampled by ffmpeg to 16 kHz
mono 16-bit PCM WAV and committed beside the reference (--make-clips writes them again; the
reference is only meaningful for the committed WAVs, since another espeak-ng version speaks
slightly differently).

For each clip the reference records, with WhisperForConditionalGeneration and WhisperProcessor in
float32 (greedy, English, transcribe, no timestamps):
  - the generated token ids after the 4-token prompt (end of text not included);
  - the text (the tokens' bytes joined, trimmed), which must equal the processor's decoding;
  - per decoding step (the end-of-text step included) the margin between the two largest
    logits after the suppression masks, so that a test knows which steps are near ties.
The decoding is an explicit greedy loop over the model's forward pass with the masks of the
checkpoint's generation config (suppress_tokens at every step, begin_suppress_tokens at the first,
the timestamp tokens at every step); it is checked against model.generate, which must choose the
same tokens. For one clip it also records a summary of the log-mel input features of its 30-second
window: the values of every mel bin at a fixed set of frames, and the mean, minimum and maximum of
the whole matrix.

Run in the reference environment (tools/reference/setup_env.sh prints its interpreter):
  ~/.cache/zo-engine/reference-env/bin/python tools/reference/whisper_reference.py \
      --output src/model/whisper/testdata [--make-clips]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import wave

import numpy as np
import torch
import transformers
from huggingface_hub import snapshot_download

REPO = "openai/whisper-tiny"
COMMIT = "169d4a4341b33bc18d8881c4b69c2e104e1cc0af"
REFERENCE_FILE = "whisper_tiny_reference.json"

# (clip name, espeak-ng voice, words per minute, sentence): chosen so that the reference decides
# every step by a clear margin, which keeps the engine's checks of them free of near ties.
CLIPS = [
    ("coffee", "en-us", 130, "Please bring me a cup of hot coffee with milk."),
    ("piano", "en-us", 160, "My sister plays the piano every evening after dinner."),
    ("park", "en-us", 160, "It is a beautiful day to go for a walk in the park."),
    ("corner", "en", 130, "Turn left at the next corner and stop near the blue house."),
]
FEATURE_CLIP = "coffee"
# Frames of the feature summary: the speech, then the silent padding and the last frame.
FEATURE_FRAMES = list(range(0, 300, 10)) + [500, 1500, 2999]

SAMPLE_RATE = 16000
LANGUAGE, TASK = "en", "transcribe"


def make_clip(path, voice, speed, text):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "speech.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-w", raw, text], check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", raw, "-ar", str(SAMPLE_RATE), "-ac", "1",
                        "-c:a", "pcm_s16le", "-map_metadata", "-1", "-fflags", "+bitexact", "-flags:a", "+bitexact",
                        path], check=True)


def read_clip(path):
    with wave.open(path, "rb") as w:
        if w.getframerate() != SAMPLE_RATE or w.getnchannels() != 1 or w.getsampwidth() != 2:
            sys.exit(f"{path}: expected 16 kHz mono 16-bit PCM")
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768.0


def token_bytes(tokenizer):
    """The byte string of every text token id, from the byte-level vocabulary."""
    # The byte-level alphabet: printable Latin-1 bytes stand for themselves, the other 68 bytes
    # for the characters from U+0100 on, in byte order.
    printable = set(range(0x21, 0x7F)) | set(range(0xA1, 0xAD)) | set(range(0xAE, 0x100))
    byte_of, extra = {}, 0
    for b in range(256):
        if b in printable:
            byte_of[chr(b)] = b
        else:
            byte_of[chr(0x100 + extra)] = b
            extra += 1
    table = {}
    for text, i in tokenizer.get_vocab().items():
        if all(c in byte_of for c in text):
            table[i] = bytes(byte_of[c] for c in text)
    return table


@torch.no_grad()
def greedy(model, features, prompt, suppress, begin_suppress, eot, max_tokens):
    encoder_out = model.model.encoder(features).last_hidden_state
    ids = list(prompt)
    tokens, margins = [], []
    while True:
        logits = model(encoder_outputs=(encoder_out,), decoder_input_ids=torch.tensor([ids])).logits[0, -1].float()
        logits[suppress] = -float("inf")
        if not tokens:
            logits[begin_suppress] = -float("inf")
        top = torch.topk(logits, 2)
        margins.append(float(top.values[0] - top.values[1]))
        best = int(top.indices[0])
        if best == eot or len(tokens) >= max_tokens:
            return tokens, margins
        tokens.append(best)
        ids.append(best)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--output", required=True, help="folder of the clips and the reference JSON")
    ap.add_argument("--make-clips", action="store_true", help="speak the clips again with espeak-ng")
    args = ap.parse_args()
    torch.manual_seed(0)
    torch.set_num_threads(4)
    os.makedirs(args.output, exist_ok=True)
    if args.make_clips:
        for name, voice, speed, text in CLIPS:
            make_clip(os.path.join(args.output, name + ".wav"), voice, speed, text)

    snapshot = snapshot_download(REPO, revision=COMMIT)
    processor = transformers.WhisperProcessor.from_pretrained(snapshot)
    model = transformers.WhisperForConditionalGeneration.from_pretrained(snapshot, dtype=torch.float32).eval()
    tokenizer = processor.tokenizer
    gen = model.generation_config
    vocab = model.config.vocab_size
    sot = tokenizer.convert_tokens_to_ids("<|startoftranscript|>")
    eot = tokenizer.convert_tokens_to_ids("<|endoftext|>")
    prompt = [sot, tokenizer.convert_tokens_to_ids(f"<|{LANGUAGE}|>"), tokenizer.convert_tokens_to_ids(f"<|{TASK}|>"),
              tokenizer.convert_tokens_to_ids("<|notimestamps|>")]
    timestamp_begin = tokenizer.convert_tokens_to_ids("<|0.00|>")
    suppress = sorted(set(gen.suppress_tokens) | set(range(timestamp_begin, vocab)))
    bytes_of = token_bytes(tokenizer)
    max_tokens = model.config.max_target_positions // 2

    clips = []
    features_summary = None
    for name, voice, speed, sentence in CLIPS:
        audio = read_clip(os.path.join(args.output, name + ".wav"))
        features = processor.feature_extractor(audio, sampling_rate=SAMPLE_RATE, return_tensors="pt").input_features
        tokens, margins = greedy(model, features, prompt, suppress, list(gen.begin_suppress_tokens), eot, max_tokens)
        text = b"".join(bytes_of[t] for t in tokens).decode("utf-8", errors="replace").strip()
        decoded = tokenizer.decode(tokens, skip_special_tokens=True, clean_up_tokenization_spaces=False).strip()
        if text != decoded:
            sys.exit(f"{name}: joined token bytes {text!r} differ from the processor's decoding {decoded!r}")
        generated = model.generate(features, language=LANGUAGE, task=TASK, return_timestamps=False, do_sample=False,
                                   num_beams=1)[0].tolist()
        # Depending on the version, generate returns the prompt before the new tokens or not.
        if generated[:len(prompt)] == prompt:
            generated = generated[len(prompt):]
        generated = [t for t in generated if t != eot]
        if generated != tokens:
            sys.exit(f"{name}: the greedy loop gave {tokens}, generate gave {generated}")
        clips.append({"name": name, "file": name + ".wav", "voice": voice, "speed": speed, "sentence": sentence,
                      "samples": len(audio),
                      "tokens": tokens, "text": text, "margins": [round(m, 4) for m in margins]})
        print(f"{name}: {text!r} ({len(tokens)} tokens, smallest margin {min(margins):.3f})", file=sys.stderr)
        if name == FEATURE_CLIP:
            f = features[0].numpy()  # (n_mels, frames)
            features_summary = {
                "clip": name,
                "frames": FEATURE_FRAMES,
                "values": [[round(float(v), 6) for v in f[:, frame]] for frame in FEATURE_FRAMES],
                "mean": round(float(f.mean()), 7),
                "min": round(float(f.min()), 6),
                "max": round(float(f.max()), 6),
            }

    doc = {
        "model": REPO,
        "commit": COMMIT,
        "reference": f"transformers {transformers.__version__}, torch {torch.__version__}, float32, CPU, greedy",
        "prompt": prompt,
        "eot": eot,
        "clips": clips,
        "features": features_summary,
    }
    # Indented, with every list of numbers on one line.
    text = re.sub(r"\[\s+([-0-9.e,\s]+?)\s+\]", lambda m: "[" + " ".join(m.group(1).split()) + "]",
                  json.dumps(doc, indent=1))
    with open(os.path.join(args.output, REFERENCE_FILE), "w") as out:
        out.write(text + "\n")


if __name__ == "__main__":
    main()
