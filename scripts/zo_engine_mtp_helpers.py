"""Shared parts of the MTP helper scripts of zo-engine: finding a model directory (a local
directory, a snapshot in the model-hub cache, or a download through the download helper),
reading and writing safetensors files, float conversions, affine quantisation in the packed
layout the engine reads, and atomic file writes. Python standard library only."""

import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

REPO_ID = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*/[A-Za-z0-9][A-Za-z0-9._-]*$")


# The entries a Qwen-style head must have for the engine to bind it: names ending in ".weight"
# exactly, projections as "<name>.weight" or the bare name.
MTP_LAYER = "mtp.layers.0."
REQUIRED_MTP_ENTRIES = ["mtp.pre_fc_norm_embedding.weight", "mtp.pre_fc_norm_hidden.weight", "mtp.norm.weight",
                        "mtp.fc", MTP_LAYER + "input_layernorm.weight", MTP_LAYER + "post_attention_layernorm.weight",
                        MTP_LAYER + "self_attn.q_proj", MTP_LAYER + "self_attn.k_proj", MTP_LAYER + "self_attn.v_proj",
                        MTP_LAYER + "self_attn.o_proj"]


def missing_mtp_entries(names):
    """The required head entries absent from a collection of tensor names."""
    return [n for n in REQUIRED_MTP_ENTRIES
            if not (n in names if n.endswith(".weight") else (n + ".weight" in names or n in names))]


class HelperError(Exception):
    """A refusal with its message; the script prints it and exits with status 1."""


def hub_cache_root():
    for name, suffix in (("HF_HUB_CACHE", ()), ("HF_HOME", ("hub",)), ("XDG_CACHE_HOME", ("huggingface", "hub"))):
        value = os.environ.get(name, "").strip()
        if value:
            return os.path.join(os.path.expanduser(value), *suffix)
    return os.path.join(os.path.expanduser("~"), ".cache", "huggingface", "hub")


def cached_snapshot(repo_id, revision=None):
    """The snapshot directory of a repository in the hub cache, or None."""
    repo_dir = os.path.join(hub_cache_root(), "models--" + repo_id.replace("/", "--"))
    name = revision
    if name is None:
        try:
            with open(os.path.join(repo_dir, "refs", "main"), encoding="utf-8") as f:
                name = f.read().strip()
        except OSError:
            return None
    if not name or "/" in name or name in (".", ".."):
        return None
    snapshot = os.path.join(repo_dir, "snapshots", name)
    return snapshot if os.path.isfile(os.path.join(snapshot, "config.json")) else None


def download_helper():
    override = os.environ.get("ZO_ENGINE_DOWNLOAD_HELPER")
    if override:
        return override
    here = os.path.dirname(os.path.realpath(__file__))
    for name in ("zo-engine-download-model.py", "download_model.py"):
        path = os.path.join(here, name)
        if os.path.isfile(path):
            return path
    return None


def resolve_model_dir(ref, what, log):
    """A model directory for `ref`: an existing directory, else the cached snapshot of a repo id,
    else the directory the download helper fetched it into."""
    expanded = os.path.expanduser(ref)
    if os.path.isdir(expanded):
        return os.path.realpath(expanded)
    if not REPO_ID.match(ref) or ".." in ref:
        raise HelperError("%s %s is neither a directory nor a model-hub repository id" % (what, ref))
    snapshot = cached_snapshot(ref)
    if snapshot:
        return os.path.realpath(snapshot)
    helper = download_helper()
    if helper is None:
        raise HelperError("%s %s is not in the model-hub cache and no download helper was found" % (what, ref))
    log("Downloading %s %s" % (what, ref))
    python = os.environ.get("ZO_ENGINE_PYTHON") or sys.executable or "python3"
    # No --force: the helper reuses the files already in the cache and resumes a partial one,
    # which matters most after an interrupted download of a large checkpoint.
    run = subprocess.run([python, helper, ref, "--json"], stdin=subprocess.DEVNULL,
                         capture_output=True, text=True)
    summary = None
    for line in reversed(run.stdout.strip().splitlines()):
        try:
            summary = json.loads(line)
            break
        except ValueError:
            continue
    if summary is None:
        try:
            summary = json.loads(run.stdout)
        except ValueError:
            summary = None
    dest = summary.get("dest") if isinstance(summary, dict) else None
    if run.returncode != 0 or not isinstance(dest, str) or not os.path.isdir(os.path.join(dest)):
        # The helper's summary says why (its standard error is empty in JSON mode).
        errors = summary.get("errors") if isinstance(summary, dict) else None
        errors = [e for e in errors if isinstance(e, str)] if isinstance(errors, list) else []
        if errors:
            detail = "; ".join(errors)
        elif run.stderr.strip():
            detail = run.stderr.strip().splitlines()[-1]
        else:
            detail = "exit status %d" % run.returncode
        raise HelperError("downloading %s %s failed: %s" % (what, ref, detail))
    return os.path.realpath(dest)


def read_json(path):
    with open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def config_value(config, key):
    """The value of a configuration key at the top level, else inside text_config."""
    if isinstance(config, dict):
        if key in config:
            return config[key]
        nested = config.get("text_config")
        if isinstance(nested, dict):
            return nested.get(key)
    return None


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# safetensors ---------------------------------------------------------------------------------

DTYPE_SIZES = {"BOOL": 1, "U8": 1, "I8": 1, "F8_E4M3": 1, "F8_E5M2": 1, "U16": 2, "I16": 2, "F16": 2,
               "BF16": 2, "U32": 4, "I32": 4, "F32": 4, "U64": 8, "I64": 8, "F64": 8}


def read_safetensors_header(path):
    """(tensors, data_start): tensors maps each name to {"dtype", "shape", "data_offsets"}."""
    with open(path, "rb") as f:
        head = f.read(8)
        if len(head) != 8:
            raise HelperError("%s is not a safetensors file (too short)" % path)
        (length,) = struct.unpack("<Q", head)
        size = os.fstat(f.fileno()).st_size
        if length > min(size - 8, 100 << 20):
            raise HelperError("%s has a broken safetensors header" % path)
        try:
            header = json.loads(f.read(length).decode("utf-8"))
        except ValueError as e:
            raise HelperError("%s has a broken safetensors header: %s" % (path, e))
    if not isinstance(header, dict):
        raise HelperError("%s has a broken safetensors header" % path)
    tensors = {}
    data_size = size - 8 - length
    for name, info in header.items():
        if name == "__metadata__":
            continue
        ok = isinstance(info, dict) and info.get("dtype") in DTYPE_SIZES and isinstance(info.get("shape"), list)
        offsets = info.get("data_offsets") if ok else None
        if not ok or not (isinstance(offsets, list) and len(offsets) == 2 and all(isinstance(o, int) for o in offsets)):
            raise HelperError("%s: tensor %s has a broken header entry" % (path, name))
        count = 1
        for d in info["shape"]:
            if not isinstance(d, int) or d < 0:
                raise HelperError("%s: tensor %s has a broken shape" % (path, name))
            count *= d
        begin, end = offsets
        if not 0 <= begin <= end <= data_size or end - begin != count * DTYPE_SIZES[info["dtype"]]:
            raise HelperError("%s: tensor %s has data offsets that do not fit the file" % (path, name))
        tensors[name] = info
    return tensors, 8 + length


def read_tensor_bytes(path, data_start, info):
    begin, end = info["data_offsets"]
    with open(path, "rb") as f:
        f.seek(data_start + begin)
        data = f.read(end - begin)
    if len(data) != end - begin:
        raise HelperError("%s is truncated" % path)
    return data


def write_safetensors(path, tensors):
    """tensors: list of (name, dtype, shape, bytes), written in that order, atomically."""
    header = {}
    offset = 0
    for name, dtype, shape, data in tensors:
        header[name] = {"dtype": dtype, "shape": list(shape), "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
    text = json.dumps(header, separators=(",", ":")).encode("utf-8")
    text += b" " * ((8 - len(text) % 8) % 8)

    def body(f):
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for _, _, _, data in tensors:
            f.write(data)

    write_atomic(path, body)


def write_atomic(path, write_body):
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", suffix=".tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            write_body(f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def write_json_atomic(path, value):
    text = (json.dumps(value, indent=2, sort_keys=True) + "\n").encode("utf-8")
    write_atomic(path, lambda f: f.write(text))


# floats --------------------------------------------------------------------------------------

FLOAT_DTYPES = ("BF16", "F16", "F32")


def to_floats(dtype, data):
    if dtype == "F32":
        return list(struct.unpack("<%df" % (len(data) // 4), data))
    if dtype == "F16":
        return list(struct.unpack("<%de" % (len(data) // 2), data))
    if dtype == "BF16":
        halves = struct.unpack("<%dH" % (len(data) // 2), data)
        return list(struct.unpack("<%df" % len(halves), struct.pack("<%dI" % len(halves), *[h << 16 for h in halves])))
    raise HelperError("unsupported float type %s" % dtype)


def _bf16_bits(x):
    (bits,) = struct.unpack("<I", struct.pack("<f", x))
    if (bits & 0x7F800000) == 0x7F800000 and bits & 0x7FFFFF:
        return 0x7FC0
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF


def from_floats(dtype, values):
    if dtype == "F32":
        return struct.pack("<%df" % len(values), *values)
    if dtype == "F16":
        return struct.pack("<%de" % len(values), *values)
    if dtype == "BF16":
        return struct.pack("<%dH" % len(values), *[_bf16_bits(v) for v in values])
    raise HelperError("unsupported float type %s" % dtype)


def round_to(dtype, x):
    """x as the nearest value of the float type."""
    return to_floats(dtype, from_floats(dtype, [x]))[0]


def quantize_affine(values, rows, cols, bits, group_size, scale_dtype):
    """Affine quantisation of a row-major [rows, cols] matrix in groups of `group_size` along each
    row: value = q * scale + bias with q in [0, 2^bits - 1]. Returns (packed u32 bytes, scales
    bytes, biases bytes); q values fill each 32-bit word from its low bits up."""
    levels = (1 << bits) - 1
    per_word = 32 // bits
    words, scales, biases = [], [], []
    for r in range(rows):
        row = values[r * cols:(r + 1) * cols]
        qs = []
        for g in range(0, cols, group_size):
            group = row[g:g + group_size]
            lo, hi = min(group), max(group)
            scale = round_to(scale_dtype, (hi - lo) / levels) if hi > lo else 0.0
            bias = round_to(scale_dtype, lo)
            scales.append(scale)
            biases.append(bias)
            if scale == 0.0:
                qs.extend([0] * len(group))
            else:
                qs.extend(min(levels, max(0, int(round((v - bias) / scale)))) for v in group)
        for w in range(0, cols, per_word):
            word = 0
            for i, q in enumerate(qs[w:w + per_word]):
                word |= q << (i * bits)
            words.append(word)
    return (struct.pack("<%dI" % len(words), *words), from_floats(scale_dtype, scales),
            from_floats(scale_dtype, biases))


def dequantize_affine(packed, scales, biases, rows, cols, bits, group_size, scale_dtype):
    """The inverse of quantize_affine, as floats (row-major)."""
    words = struct.unpack("<%dI" % (len(packed) // 4), packed)
    s = to_floats(scale_dtype, scales)
    b = to_floats(scale_dtype, biases)
    per_word = 32 // bits
    mask = (1 << bits) - 1
    groups = cols // group_size
    out = []
    for r in range(rows):
        for c in range(cols):
            word = words[(r * cols + c) // per_word]
            q = (word >> (((r * cols + c) % per_word) * bits)) & mask
            g = r * groups + c // group_size
            out.append(q * s[g] + b[g])
    return out


# model directories ---------------------------------------------------------------------------

def link_model_files(source_dir, out_dir, skip):
    """Links every top-level entry of source_dir into out_dir (absolute symbolic links), except
    the names in `skip` and names out_dir already holds as something other than a link."""
    linked = 0
    for name in sorted(os.listdir(source_dir)):
        if name in skip or name.startswith("."):
            continue
        target = os.path.realpath(os.path.join(source_dir, name))
        link = os.path.join(out_dir, name)
        if os.path.islink(link):
            os.unlink(link)
        elif os.path.exists(link):
            continue
        os.symlink(target, link)
        linked += 1
    return linked


def prepare_output_dir(path):
    out = os.path.abspath(os.path.expanduser(path))
    if os.path.exists(out) and not os.path.isdir(out):
        raise HelperError("output %s exists and is not a directory" % out)
    os.makedirs(out, exist_ok=True)
    return out


def default_local_output(base_ref, base_dir, suffix):
    """<hub cache>/models--zo-local--<base name>-<suffix>/snapshots/v1, named (lower-cased) from
    the repository of a hub-cache snapshot directory, else from the reference's last component."""
    parts = os.path.realpath(base_dir).split(os.sep)
    if len(parts) >= 3 and parts[-2] == "snapshots" and parts[-3].startswith("models--"):
        name = parts[-3].split("--")[-1]
    else:
        name = base_ref.rstrip("/").split("/")[-1] or os.path.basename(base_dir)
    return os.path.join(hub_cache_root(), "models--zo-local--%s-%s" % (name.lower(), suffix), "snapshots", "v1")


def run_main(prog, main, argv):
    """Runs main(argv); a HelperError is printed as "prog: message" with exit status 1."""
    try:
        return main(argv)
    except HelperError as e:
        sys.stderr.write("%s: %s\n" % (prog, e))
        return 1
    except OSError as e:
        sys.stderr.write("%s: %s\n" % (prog, e))
        return 1
