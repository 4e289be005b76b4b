#!/usr/bin/env python3
"""Pairs a Gemma 4 assistant model with its base model as an MTP drafter (run by
`zo-engine download-mtp` for the Gemma 4 targets).

    prepare_gemma4_assistant_mtp.py --target BASE_DIR --assistant ASSISTANT_DIR
        --target-model-id ID --assistant-model-id ID --max-depth N --output DIR

It checks that the assistant is a Gemma 4 assistant made for this base model - the same rules the
engine applies when it loads the pairing: the base is a Gemma 4 target; the assistant's
model_type is "gemma4_assistant", its vocab_size equals the base's and its backbone_hidden_size
the base's hidden_size; every assistant layer reads the base's keys and values; it has no
per-layer inputs, expert block or double-wide MLP; both tokenizer.json files are byte-for-byte
equal. It then makes the output directory a servable model directory: links to every file of the
base model and the pairing file zo_gemma4_assistant_mtp.json naming the assistant directory
(pairing "exact" for a published pair; otherwise the engine's exact-pair switch decides).

On success it prints "Output dir: DIR" and exits 0; a refusal prints its reason on standard
error and exits 1 (2 for bad arguments).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import zo_engine_mtp_helpers as h  # noqa: E402

PROG = "prepare_gemma4_assistant_mtp.py"
SIDECAR = "zo_gemma4_assistant_mtp.json"
TARGET_TYPES = ("gemma4", "gemma4_vl", "gemma4-vl", "gemma4_unified", "gemma4_unified_text", "diffusion_gemma")
TARGET_FAMILIES = ("gemma4", "gemma4_unified")
KNOWN_TARGETS = ("gemma-4-e2b-it", "gemma-4-e4b-it", "gemma-4-12b-it", "gemma-4-26b-a4b-it", "gemma-4-31b-it")


def log(text):
    print(text, flush=True)


def is_uint(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def either_level(config, key, kind):
    """The value at the top level when it is of the kind, else inside text_config, else None."""
    for scope in (config, config.get("text_config")):
        if isinstance(scope, dict) and key in scope and kind(scope[key]):
            return scope[key]
    return None


def known_pair(target_id, assistant_id):
    t = target_id.rsplit("/", 1)[-1].lower()
    a = assistant_id.rsplit("/", 1)[-1].lower()
    return t in KNOWN_TARGETS and a == t + "-assistant"


def read_config_object(directory, whose):
    """The config.json object of `directory`; `whose` names the model in the errors."""
    try:
        config = h.read_json(os.path.join(directory, "config.json"))
    except (OSError, ValueError) as e:
        raise h.HelperError("cannot read %s config.json in %s: %s" % (whose, directory, e))
    if not isinstance(config, dict):
        raise h.HelperError("%s config.json in %s is not an object" % (whose, directory))
    return config


def target_geometry(target_dir):
    """(hidden_size, vocab_size) of the base model, from its native manifest when it has one,
    else from its config.json; refuses a base that is not a Gemma 4 target."""
    manifest_path = os.path.join(target_dir, "model-manifest.json")
    if os.path.isfile(manifest_path):
        manifest = h.read_json(manifest_path)
        family = manifest.get("model_family") if isinstance(manifest, dict) else None
        if family not in TARGET_FAMILIES:
            raise h.HelperError("the base model %s is not a Gemma 4 target (model_family %r)" % (target_dir, family))
        hidden, vocab = manifest.get("hidden_size"), manifest.get("vocab_size")
    else:
        config = read_config_object(target_dir, "the base model's")
        model_type = either_level(config, "model_type", lambda v: isinstance(v, str))
        if model_type not in TARGET_TYPES:
            raise h.HelperError("the base model %s is not a Gemma 4 target (model_type %r)" % (target_dir, model_type))
        hidden, vocab = either_level(config, "hidden_size", is_uint), either_level(config, "vocab_size", is_uint)
    if not is_uint(hidden) or not is_uint(vocab):
        raise h.HelperError("the base model %s does not state its hidden_size and vocab_size" % target_dir)
    return hidden, vocab


def check_assistant(assistant_dir, hidden, vocab):
    config = read_config_object(assistant_dir, "the assistant's")
    model_type = either_level(config, "model_type", lambda v: isinstance(v, str))
    if model_type != "gemma4_assistant":
        raise h.HelperError("the assistant %s is not a Gemma 4 assistant (model_type %r)" % (assistant_dir, model_type))
    a_vocab = either_level(config, "vocab_size", is_uint)
    if a_vocab != vocab:
        raise h.HelperError("the assistant's vocab_size %r differs from the base model's %d" % (a_vocab, vocab))
    if either_level(config, "hidden_size", is_uint) is None:
        raise h.HelperError("the assistant's config.json has no hidden_size")
    backbone = config.get("backbone_hidden_size")
    if not is_uint(backbone) or backbone != hidden:
        raise h.HelperError("the assistant's backbone_hidden_size %r differs from the base model's hidden_size %d"
                            % (backbone, hidden))
    layers = either_level(config, "num_hidden_layers", is_uint)
    if layers is None:
        raise h.HelperError("the assistant's config.json has no num_hidden_layers")
    if either_level(config, "num_kv_shared_layers", is_uint) != layers:
        raise h.HelperError("every assistant layer must read the base model's keys and values "
                            "(num_kv_shared_layers must equal num_hidden_layers %d)" % layers)
    for key in ("hidden_size_per_layer_input", "vocab_size_per_layer_input"):
        if either_level(config, key, is_uint) not in (None, 0):
            raise h.HelperError("the assistant uses per-layer inputs (%s), which the drafter does not support" % key)
    for key in ("enable_moe_block", "use_double_wide_mlp"):
        if either_level(config, key, lambda v: isinstance(v, bool)):
            raise h.HelperError("the assistant sets %s, which the drafter does not support" % key)
    return layers


def same_tokenizer(target_dir, assistant_dir):
    try:
        with open(os.path.join(target_dir, "tokenizer.json"), "rb") as f:
            a = f.read()
        with open(os.path.join(assistant_dir, "tokenizer.json"), "rb") as f:
            b = f.read()
    except OSError as e:
        raise h.HelperError("cannot read both tokenizer.json files: %s" % e)
    if a != b:
        raise h.HelperError("the assistant's tokenizer.json differs from the base model's")


def main(argv):
    parser = argparse.ArgumentParser(prog=PROG)
    parser.add_argument("--target", required=True)
    parser.add_argument("--assistant", required=True)
    parser.add_argument("--target-model-id", required=True)
    parser.add_argument("--assistant-model-id", required=True)
    parser.add_argument("--max-depth", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    if not args.max_depth.isdigit() or int(args.max_depth) < 1:
        parser.error("--max-depth must be a whole number of at least 1, got %r" % args.max_depth)
    for name in ("target_model_id", "assistant_model_id"):
        if not getattr(args, name).strip():
            parser.error("--%s must not be blank" % name.replace("_", "-"))

    target_dir = h.resolve_model_dir(args.target, "base model", log)
    assistant_dir = h.resolve_model_dir(args.assistant, "assistant model", log)
    hidden, vocab = target_geometry(target_dir)
    layers = check_assistant(assistant_dir, hidden, vocab)
    same_tokenizer(target_dir, assistant_dir)
    if not os.path.isfile(os.path.join(assistant_dir, "model-manifest.json")):
        log("Note: %s has no model-manifest.json yet; the engine attaches the drafter once the assistant has "
            "its native manifest" % assistant_dir)

    out_dir = h.prepare_output_dir(args.output)
    pairing = {
        "schema_version": "zo.gemma4_assistant_mtp.v1",
        "backend": "gemma4_assistant",
        "target_model_id": args.target_model_id,
        "assistant_model_id": args.assistant_model_id,
        "assistant_path": assistant_dir,
        "max_depth": int(args.max_depth),
    }
    if known_pair(args.target_model_id, args.assistant_model_id):
        pairing["pairing"] = "exact"
    if os.path.realpath(out_dir) != os.path.realpath(target_dir):
        h.link_model_files(target_dir, out_dir, (SIDECAR,))
    h.write_json_atomic(os.path.join(out_dir, SIDECAR), pairing)
    log("Paired assistant %s (%d layers) with %s" % (args.assistant_model_id, layers, args.target_model_id))
    log("Output dir: %s" % out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(h.run_main(PROG, main, sys.argv[1:]))
