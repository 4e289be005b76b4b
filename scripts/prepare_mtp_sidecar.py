#!/usr/bin/env python3
"""Prepares a Korve MTP draft-head sidecar for a base model (run by `zo-engine convert-korve`
and `zo-engine download-mtp`).

    prepare_mtp_sidecar.py --hf-repo SOURCE --base BASE --mtp-depth-max N --group-size N
                           [--output DIR] [--quantize 4|8]

SOURCE is the checkpoint that carries the multi-token-prediction head (tensors named "mtp.*",
also under "model." or "language_model."), BASE the model it drafts for; each is a directory,
or a model-hub repository id found in the hub cache or fetched with the download helper.

The output directory (default: a "models--zo-local--<base>-mtp" snapshot in the hub cache) becomes
a servable model directory: links to every file of the base model, plus
  mtp.safetensors                  the head's tensors under "mtp.", quantised with --quantize
                                   (affine, --group-size; the router gate always at 8 bits),
  korve_runtime.json               depth, draft sampler, bit width and the norm layout found in
                                   the weights (raw checkpoint deltas or ready multipliers),
  zo_mtp_sidecar_provenance.json   where the head came from and the digests of what was written.
On success it prints "Output dir: DIR" and exits 0; a refusal prints its reason on standard error
and exits 1 (2 for bad arguments).
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import zo_engine_mtp_helpers as h  # noqa: E402

PROG = "prepare_mtp_sidecar.py"
SIDECAR_FILES = ("mtp.safetensors", "korve_runtime.json", "zo_mtp_sidecar_provenance.json",
                 "zoquant_mtp_sidecar_manifest.json")
LAYER = h.MTP_LAYER
NORMS = ["mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight", "mtp.norm.weight",
         LAYER + "input_layernorm.weight", LAYER + "post_attention_layernorm.weight",
         LAYER + "self_attn.q_norm.weight", LAYER + "self_attn.k_norm.weight"]
ROUTER = LAYER + "mlp.gate.weight"
# Below this mean absolute value a norm weight is a raw checkpoint delta (scale 1 + w).
RAW_DELTA_THRESHOLD = 0.15


def log(text):
    print(text, flush=True)


def normalized_name(name):
    for prefix in ("model.language_model.", "language_model.model.", "language_model.", "model."):
        if name.startswith(prefix + "mtp."):
            return name[len(prefix):]
    return name if name.startswith("mtp.") else None


def source_shards(source_dir):
    """The safetensors files of a checkpoint that may hold MTP tensors."""
    index = os.path.join(source_dir, "model.safetensors.index.json")
    if os.path.isfile(index):
        weight_map = h.read_json(index).get("weight_map")
        if not isinstance(weight_map, dict):
            raise h.HelperError("%s has no weight_map" % index)
        shards = {f for name, f in weight_map.items() if isinstance(f, str) and normalized_name(name)}
        for f in shards:
            if os.path.basename(f) != f or f in (".", ".."):
                raise h.HelperError("%s names a shard outside the checkpoint: %s" % (index, f))
        extra = [n for n in os.listdir(source_dir) if n == "mtp.safetensors"]
        return sorted(shards | set(extra))
    return sorted(n for n in os.listdir(source_dir) if n.endswith(".safetensors"))


def collect_mtp_tensors(source_dir):
    """{normalized name: (shard path, data start, header entry)} of every MTP tensor."""
    found = {}
    for shard in source_shards(source_dir):
        path = os.path.join(source_dir, shard)
        tensors, start = h.read_safetensors_header(path)
        for name, info in tensors.items():
            norm = normalized_name(name)
            if norm is None:
                continue
            if norm in found:
                raise h.HelperError("MTP tensor %s appears twice in %s" % (norm, source_dir))
            found[norm] = (path, start, info)
    return found


def norm_layout(found):
    """"raw_hf_delta" when some norm weight looks like a raw delta, else "mlx_multiplier"."""
    for name in NORMS:
        if name not in found:
            continue
        path, start, info = found[name]
        if info["dtype"] not in h.FLOAT_DTYPES:
            continue
        values = h.to_floats(info["dtype"], h.read_tensor_bytes(path, start, info))
        if len(values) >= 8 and sum(abs(v) for v in values) / len(values) < RAW_DELTA_THRESHOLD:
            return "raw_hf_delta"
    return "mlx_multiplier"


def quantized_source_bits(source_dir):
    try:
        config = h.read_json(os.path.join(source_dir, "config.json"))
    except (OSError, ValueError):
        config = {}
    for key in ("quantization", "quantization_config"):
        q = config.get(key) if isinstance(config, dict) else None
        if isinstance(q, dict) and q.get("bits") in (2, 4, 6, 8):
            return q["bits"]
    raise h.HelperError("cannot tell the bit width of the quantised MTP tensors of %s (no quantization.bits in its "
                        "config.json)" % source_dir)


def quantizable(name, info, group_size):
    shape = info["shape"]
    projection = name == "mtp.fc.weight" or name.endswith("_proj.weight") or name == ROUTER
    return (projection and info["dtype"] in h.FLOAT_DTYPES and len(shape) == 2 and shape[1] % group_size == 0
            and shape[1] >= group_size)


def base_description(base_dir):
    """The base model's config.json, else its native manifest (which states hidden_size too)."""
    for name in ("config.json", "model-manifest.json"):
        path = os.path.join(base_dir, name)
        if not os.path.isfile(path):
            continue
        try:
            doc = h.read_json(path)
        except (OSError, ValueError) as e:
            raise h.HelperError("cannot read the base model's %s in %s: %s" % (name, base_dir, e))
        if isinstance(doc, dict):
            return doc
        raise h.HelperError("the base model's %s in %s is not an object" % (name, base_dir))
    raise h.HelperError("the base model in %s has neither config.json nor model-manifest.json" % base_dir)


def config_digest(model_dir):
    path = os.path.join(model_dir, "config.json")
    return h.sha256_file(path) if os.path.isfile(path) else None


def main(argv):
    parser = argparse.ArgumentParser(prog=PROG)
    parser.add_argument("--hf-repo", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--mtp-depth-max", required=True, type=int)
    parser.add_argument("--group-size", required=True, type=int)
    parser.add_argument("--output")
    parser.add_argument("--quantize", choices=["4", "8"])
    args = parser.parse_args(argv)
    if args.mtp_depth_max < 1:
        parser.error("--mtp-depth-max must be at least 1")
    if args.quantize and args.group_size not in (32, 64, 128):
        parser.error("--group-size must be 32, 64 or 128 when quantising")

    base_dir = h.resolve_model_dir(args.base, "base model", log)
    source_dir = h.resolve_model_dir(args.hf_repo, "MTP source", log)
    log("Base model: %s" % base_dir)
    log("MTP source: %s" % source_dir)
    found = collect_mtp_tensors(source_dir)
    if not found:
        raise h.HelperError("no MTP tensors (mtp.*) found in %s" % source_dir)
    missing = h.missing_mtp_entries(found)
    if missing:
        raise h.HelperError("the MTP head of %s is incomplete; missing %s" % (source_dir, ", ".join(missing)))

    base_config = base_description(base_dir)
    hidden = h.config_value(base_config, "hidden_size")
    norm_len = found["mtp.norm.weight"][2]["shape"]
    if isinstance(hidden, int) and norm_len != [hidden]:
        raise h.HelperError("the MTP head's hidden size %s does not match the base model's hidden_size %d"
                            % ("x".join(str(d) for d in norm_len), hidden))

    already_quantized = any(name.endswith(".scales") for name in found)
    if already_quantized and args.quantize:
        raise h.HelperError("the MTP tensors of %s are already quantised; run without --quantize" % source_dir)
    bits = int(args.quantize) if args.quantize else (quantized_source_bits(source_dir) if already_quantized else 16)
    layout = norm_layout(found)

    out_dir = h.prepare_output_dir(args.output or h.default_local_output(args.base, base_dir, "mtp"))
    tensors = []
    quantized = 0
    for name in sorted(found):
        path, start, info = found[name]
        data = h.read_tensor_bytes(path, start, info)
        if args.quantize and quantizable(name, info, args.group_size):
            rows, cols = info["shape"]
            width = 8 if name == ROUTER else bits
            packed, scales, biases = h.quantize_affine(h.to_floats(info["dtype"], data), rows, cols, width,
                                                       args.group_size, info["dtype"])
            stem = name[:-len(".weight")]
            tensors.append((name, "U32", [rows, cols * width // 32], packed))
            tensors.append((stem + ".scales", info["dtype"], [rows, cols // args.group_size], scales))
            tensors.append((stem + ".biases", info["dtype"], [rows, cols // args.group_size], biases))
            quantized += 1
        else:
            tensors.append((name, info["dtype"], info["shape"], data))
    sidecar = os.path.join(out_dir, "mtp.safetensors")
    h.write_safetensors(sidecar, tensors)
    log("Wrote %d MTP tensors (%d quantised to %s bits) to %s" % (len(tensors), quantized, bits, sidecar))

    runtime = {
        "mtp_depth_max": args.mtp_depth_max,
        "mtp_norm_layout": layout,
        "mtp_sidecar": "bf16" if bits == 16 else "int%d" % bits,
        "mtp_sidecar_bits": bits,
        "recommended_draft_sampler": {"temperature": 0.7, "top_k": 20, "top_p": 0.95},
    }
    runtime_path = os.path.join(out_dir, "korve_runtime.json")
    h.write_json_atomic(runtime_path, runtime)

    provenance = {
        "schema_version": "zo.mtp_sidecar_provenance.v1",
        "created_by": PROG,
        "source": {"ref": args.hf_repo, "dir": source_dir, "config_sha256": config_digest(source_dir)},
        "base": {"ref": args.base, "dir": base_dir, "config_sha256": config_digest(base_dir),
                 "model_type": h.config_value(base_config, "model_type") or base_config.get("model_family"),
                 "hidden_size": hidden},
        "mtp_depth_max": args.mtp_depth_max,
        "quantize": bits if args.quantize else None,
        "group_size": args.group_size if args.quantize else None,
        "norm_layout": layout,
        "tensor_count": len(tensors),
        "output": {"path": "mtp.safetensors", "size_bytes": os.path.getsize(sidecar), "sha256": h.sha256_file(sidecar)},
        "runtime": {"path": "korve_runtime.json", "sha256": h.sha256_file(runtime_path)},
    }
    h.write_json_atomic(os.path.join(out_dir, "zo_mtp_sidecar_provenance.json"), provenance)
    if os.path.realpath(out_dir) != os.path.realpath(base_dir):
        h.link_model_files(base_dir, out_dir, SIDECAR_FILES)
    log("Output dir: %s" % out_dir)
    return 0


if __name__ == "__main__":
    sys.exit(h.run_main(PROG, main, sys.argv[1:]))
