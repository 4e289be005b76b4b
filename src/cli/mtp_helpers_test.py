"""The MTP helper scripts run on small synthetic checkpoints: prepare_mtp_sidecar.py (extraction,
quantisation, norm layout, provenance, hub-cache and download-helper resolution, refusals),
check_mtp_sidecar_provenance.py (intact, tampered, foreign and unfair sidecars) and
prepare_gemma4_assistant_mtp.py (the pairing file and every refusal), and convert-korve driving
the shipped helpers end to end."""

import hashlib
import json
import os
import random
import struct
import subprocess
import sys

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")
HIDDEN = 64
HEADS, KV_HEADS, HEAD_DIM = 2, 1, 32
INTER = 96


# --- fixture files, written independently of the helpers ------------------------------------

def bf16(values):
    out = []
    for v in values:
        (bits,) = struct.unpack("<I", struct.pack("<f", v))
        out.append(((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF)
    return struct.pack("<%dH" % len(out), *out)


def from_bf16(data):
    halves = struct.unpack("<%dH" % (len(data) // 2), data)
    return [struct.unpack("<f", struct.pack("<I", x << 16))[0] for x in halves]


def write_st(path, tensors):
    """tensors: {name: (dtype, shape, bytes)}."""
    header, offset, blobs = {}, 0, []
    for name, (dtype, shape, data) in tensors.items():
        header[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + len(data)]}
        offset += len(data)
        blobs.append(data)
    text = json.dumps(header).encode()
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)) + text + b"".join(blobs))


def read_st(path):
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(n))
        body = f.read()
    return {k: (v["dtype"], v["shape"], body[v["data_offsets"][0]:v["data_offsets"][1]]) for k, v in header.items()}


def mtp_head(prefix="mtp.", norm_value=None, seed=1):
    """A dense bf16 Qwen-style head; norms near 0 (raw deltas) unless norm_value is given."""
    rng = random.Random(seed)

    def norm(n):
        return ("BF16", [n], bf16([norm_value if norm_value is not None else rng.uniform(-0.05, 0.05)
                                   for _ in range(n)]))

    def mat(rows, cols):
        return ("BF16", [rows, cols], bf16([rng.uniform(-1, 1) for _ in range(rows * cols)]))

    layer = prefix + "layers.0."
    return {
        prefix + "pre_fc_norm_embedding.weight": norm(HIDDEN),
        prefix + "pre_fc_norm_hidden.weight": norm(HIDDEN),
        prefix + "norm.weight": norm(HIDDEN),
        prefix + "fc.weight": mat(HIDDEN, 2 * HIDDEN),
        layer + "input_layernorm.weight": norm(HIDDEN),
        layer + "post_attention_layernorm.weight": norm(HIDDEN),
        layer + "self_attn.q_norm.weight": norm(HEAD_DIM),
        layer + "self_attn.k_norm.weight": norm(HEAD_DIM),
        layer + "self_attn.q_proj.weight": mat(2 * HEADS * HEAD_DIM, HIDDEN),
        layer + "self_attn.k_proj.weight": mat(KV_HEADS * HEAD_DIM, HIDDEN),
        layer + "self_attn.v_proj.weight": mat(KV_HEADS * HEAD_DIM, HIDDEN),
        layer + "self_attn.o_proj.weight": mat(HIDDEN, HEADS * HEAD_DIM),
        layer + "mlp.gate.weight": mat(4, HIDDEN),
        layer + "mlp.shared_expert_gate.weight": mat(1, HIDDEN),
        layer + "mlp.gate_proj.weight": mat(INTER, HIDDEN),
        layer + "mlp.up_proj.weight": mat(INTER, HIDDEN),
        layer + "mlp.down_proj.weight": mat(HIDDEN, INTER),
    }


def checkpoint(path, config=None, head=None, sharded=True):
    """A hub-style checkpoint: config.json, tokenizer.json, trunk tensors and the head."""
    os.makedirs(path, exist_ok=True)
    cfg = config or {"model_type": "qwen3_5", "hidden_size": HIDDEN, "vocab_size": 128}
    with open(os.path.join(path, "config.json"), "w") as f:
        json.dump(cfg, f)
    with open(os.path.join(path, "tokenizer.json"), "w") as f:
        f.write('{"model": "t"}')
    trunk = {"model.embed_tokens.weight": ("BF16", [128, HIDDEN], bf16([0.5] * 128 * HIDDEN))}
    if head is None:
        write_st(os.path.join(path, "model.safetensors"), trunk)
        return path
    if sharded:
        write_st(os.path.join(path, "model-00001-of-00002.safetensors"), trunk)
        write_st(os.path.join(path, "model-00002-of-00002.safetensors"), head)
        weight_map = {n: "model-00001-of-00002.safetensors" for n in trunk}
        weight_map.update({n: "model-00002-of-00002.safetensors" for n in head})
        with open(os.path.join(path, "model.safetensors.index.json"), "w") as f:
            json.dump({"weight_map": weight_map}, f)
    else:
        write_st(os.path.join(path, "model.safetensors"), dict(trunk, **head))
    return path


def run_script(name, *args, env=None):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "ZO_ENGINE_"))}
    e.pop("XDG_CACHE_HOME", None)
    e.update(env or {})
    return subprocess.run([sys.executable, os.path.join(SCRIPTS, name), *args], env=e, capture_output=True,
                          text=True, timeout=120)


def prepare(base, source, *extra, env=None):
    return run_script("prepare_mtp_sidecar.py", "--hf-repo", source, "--base", base, "--mtp-depth-max", "2",
                      "--group-size", "32", *extra, env=env)


def output_dir_of(run):
    lines = [line for line in run.stdout.splitlines() if line.startswith("Output dir: ")]
    assert len(lines) == 1, run.stdout
    return lines[0][len("Output dir: "):]


# --- prepare_mtp_sidecar.py ------------------------------------------------------------------

def test_prepare_extracts_the_head_beside_links_to_the_base(tmp_path):
    head = mtp_head(prefix="model.mtp.")
    source = checkpoint(str(tmp_path / "source"), head=head)
    base = checkpoint(str(tmp_path / "base"))
    out = tmp_path / "out"
    r = prepare(base, source, "--output", str(out))
    assert r.returncode == 0, r.stderr
    assert output_dir_of(r) == str(out)
    written = read_st(str(out / "mtp.safetensors"))
    # Every head tensor under "mtp.", bytes unchanged; nothing of the trunk.
    assert written == {"mtp." + n[len("model.mtp."):]: v for n, v in head.items()}
    runtime = json.loads((out / "korve_runtime.json").read_text())
    assert runtime == {"mtp_depth_max": 2, "mtp_norm_layout": "raw_hf_delta", "mtp_sidecar": "bf16",
                       "mtp_sidecar_bits": 16,
                       "recommended_draft_sampler": {"temperature": 0.7, "top_k": 20, "top_p": 0.95}}
    for name in ("config.json", "tokenizer.json", "model.safetensors"):
        assert os.path.islink(out / name) and os.path.realpath(out / name) == os.path.join(base, name)
    provenance = json.loads((out / "zo_mtp_sidecar_provenance.json").read_text())
    assert provenance["source"]["ref"] == source and provenance["base"]["dir"] == base
    assert provenance["output"]["size_bytes"] == os.path.getsize(out / "mtp.safetensors")
    assert provenance["quantize"] is None and provenance["tensor_count"] == len(head)

    # Prepared again into the same place: links replaced, the result identical.
    again = prepare(base, source, "--output", str(out))
    assert again.returncode == 0, again.stderr
    assert read_st(str(out / "mtp.safetensors")) == written


@pytest.mark.parametrize("bits", [4, 8])
def test_prepare_quantises_projections(tmp_path, bits):
    head = mtp_head(norm_value=1.0)
    source = checkpoint(str(tmp_path / "source"), head=head, sharded=False)
    out = tmp_path / "out"
    r = prepare(source, source, "--output", str(out), "--quantize", str(bits))
    assert r.returncode == 0, r.stderr
    written = read_st(str(out / "mtp.safetensors"))
    runtime = json.loads((out / "korve_runtime.json").read_text())
    assert runtime["mtp_sidecar_bits"] == bits and runtime["mtp_norm_layout"] == "mlx_multiplier"
    for name, (dtype, shape, data) in head.items():
        stem = name[:-len(".weight")]
        if not (name.endswith("_proj.weight") or name in ("mtp.fc.weight", "mtp.layers.0.mlp.gate.weight")):
            assert written[name] == (dtype, shape, data), name  # norms and the shared-expert gate stay dense
            continue
        width = 8 if name.endswith("mlp.gate.weight") else bits  # the router gate is read at 8 bits
        rows, cols = shape
        q_dtype, q_shape, packed = written[name]
        assert (q_dtype, q_shape) == ("U32", [rows, cols * width // 32]), name
        scales, biases = from_bf16(written[stem + ".scales"][2]), from_bf16(written[stem + ".biases"][2])
        assert written[stem + ".scales"][1] == [rows, cols // 32]
        words = struct.unpack("<%dI" % (len(packed) // 4), packed)
        original = from_bf16(data)
        per_word = 32 // width
        for i, v in enumerate(original):
            q = (words[i // per_word] >> ((i % per_word) * width)) & ((1 << width) - 1)
            g = (i // cols) * (cols // 32) + (i % cols) // 32
            # Within half a step, plus the rounding of scale and bias to bf16.
            assert abs(q * scales[g] + biases[g] - v) <= scales[g] * 0.5 + 0.02, (name, i)
    provenance = json.loads((out / "zo_mtp_sidecar_provenance.json").read_text())
    assert provenance["quantize"] == bits and provenance["group_size"] == 32


def test_prepare_resolves_repo_ids_through_the_cache_and_the_download_helper(tmp_path):
    cache = tmp_path / "cache"
    snapshot = cache / "models--org--src" / "snapshots" / "abc"
    checkpoint(str(snapshot), head=mtp_head())
    (cache / "models--org--src" / "refs").mkdir()
    (cache / "models--org--src" / "refs" / "main").write_text("abc\n")
    base_dl = checkpoint(str(tmp_path / "downloaded-base"))
    stub = tmp_path / "stub_download.py"
    stub.write_text("import json, sys\nassert sys.argv[2] == '--json'\n"
                    "print(json.dumps({'event': 'progress'}))\n"
                    "print(json.dumps({'schema_version': 'zo.download_model.v1', 'repo_id': sys.argv[1], "
                    "'status': 'ready', 'dest': %r, 'errors': []}))\n" % base_dl)
    env = {"HF_HUB_CACHE": str(cache), "ZO_ENGINE_DOWNLOAD_HELPER": str(stub)}
    r = prepare("org/Base-Model", "org/src", env=env)
    assert r.returncode == 0, r.stderr
    assert "Downloading base model org/Base-Model" in r.stdout
    # The default output is a local snapshot in the hub cache named after the base.
    out = output_dir_of(r)
    assert out == str(cache / "models--zo-local--base-model-mtp" / "snapshots" / "v1")
    assert os.path.realpath(os.path.join(out, "config.json")) == os.path.join(base_dl, "config.json")
    provenance = json.loads(open(os.path.join(out, "zo_mtp_sidecar_provenance.json")).read())
    assert provenance["source"]["dir"] == os.path.realpath(snapshot)

    # A snapshot directory given as the base names the output after its repository.
    r = prepare(str(snapshot), "org/src", env=env)
    assert r.returncode == 0, r.stderr
    assert output_dir_of(r) == str(cache / "models--zo-local--src-mtp" / "snapshots" / "v1")

    failing = tmp_path / "failing_download.py"
    failing.write_text("import sys\nsys.stderr.write('no network\\n')\nsys.exit(3)\n")
    r = prepare("org/other", "org/src", env=dict(env, ZO_ENGINE_DOWNLOAD_HELPER=str(failing)))
    assert r.returncode == 1
    assert r.stderr == "prepare_mtp_sidecar.py: downloading base model org/other failed: no network\n"


def test_prepare_downloads_without_force_and_reports_the_helpers_errors(tmp_path):
    # A repository not yet complete in the cache is fetched without --force, so the download
    # helper keeps the files an interrupted download left; its summary's errors are the reason.
    argv_log = tmp_path / "argv.json"
    stub = tmp_path / "download.py"
    stub.write_text("import json, sys\n"
                    "open(%r, 'w').write(json.dumps(sys.argv[1:]))\n"
                    "print(json.dumps({'schema_version': 'zo.download_model.v1', 'repo_id': sys.argv[1], "
                    "'status': 'download_failed', 'dest': None, "
                    "'errors': ['cannot reach http://hub: refused', 'second']}))\n"
                    "sys.exit(1)\n" % str(argv_log))
    env = {"HF_HUB_CACHE": str(tmp_path / "cache"), "ZO_ENGINE_DOWNLOAD_HELPER": str(stub)}
    r = prepare("org/Base-Model", "org/src", env=env)
    assert r.returncode == 1
    assert r.stderr == ("prepare_mtp_sidecar.py: downloading base model org/Base-Model failed: "
                        "cannot reach http://hub: refused; second\n")
    assert json.loads(argv_log.read_text()) == ["org/Base-Model", "--json"]


def broken_head(drop=None, rename=None, **kw):
    head = mtp_head(**kw)
    if drop:
        del head[drop]
    if rename:
        head[rename[1]] = head.pop(rename[0])
    return head


def quantized_head():
    return dict(mtp_head(), **{"mtp.fc.scales": ("BF16", [HIDDEN, 4], bf16([1.0] * 256))})


REFUSALS = [
    ("no head", None, [], "no MTP tensors (mtp.*) found in {source}"),
    ("incomplete head", broken_head(drop="mtp.layers.0.self_attn.k_proj.weight"), [],
     "the MTP head of {source} is incomplete; missing mtp.layers.0.self_attn.k_proj"),
    ("one tensor twice", broken_head(rename=("mtp.fc.weight", "language_model.mtp.norm.weight")), [],
     "MTP tensor mtp.norm.weight appears twice in {source}"),
    ("quantising a quantised head", quantized_head(), ["--quantize", "4"],
     "the MTP tensors of {source} are already quantised; run without --quantize"),
    ("quantised head of unknown width", quantized_head(), [],
     "cannot tell the bit width of the quantised MTP tensors of {source} (no quantization.bits in its config.json)"),
]


@pytest.mark.parametrize("name,head,extra,message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_prepare_refusals(tmp_path, name, head, extra, message):
    source = checkpoint(str(tmp_path / "source"), head=head)
    base = checkpoint(str(tmp_path / "base"))
    r = prepare(base, source, "--output", str(tmp_path / "out"), *extra)
    assert (r.returncode, r.stderr) == (1, "prepare_mtp_sidecar.py: " + message.format(source=source) + "\n")
    assert not os.path.exists(tmp_path / "out" / "mtp.safetensors")


def test_prepare_refuses_mismatched_bases_and_bad_arguments(tmp_path):
    source = checkpoint(str(tmp_path / "source"), head=mtp_head())
    wide = checkpoint(str(tmp_path / "wide"), config={"model_type": "qwen3_5", "text_config": {"hidden_size": 128}})
    r = prepare(wide, source)
    assert r.returncode == 1
    assert r.stderr == ("prepare_mtp_sidecar.py: the MTP head's hidden size 64 does not match the base model's "
                        "hidden_size 128\n")
    native = tmp_path / "native"
    native.mkdir()
    (native / "model-manifest.json").write_text(json.dumps({"model_family": "qwen3", "hidden_size": 32}))
    r = prepare(str(native), source)
    assert r.returncode == 1 and r.stderr.endswith("does not match the base model's hidden_size 32\n"), r.stderr
    (native / "model-manifest.json").unlink()
    r = prepare(str(native), source)
    assert r.returncode == 1
    assert r.stderr.endswith("the base model in %s has neither config.json nor model-manifest.json\n" % native)
    r = prepare(str(tmp_path / "nowhere"), source)
    assert r.returncode == 1 and "is neither a directory nor a model-hub repository id" in r.stderr
    evil = checkpoint(str(tmp_path / "evil"), head=mtp_head())
    with open(os.path.join(evil, "model.safetensors.index.json"), "w") as f:
        json.dump({"weight_map": {"mtp.fc.weight": "../source/model-00002-of-00002.safetensors"}}, f)
    r = prepare(source, evil)
    assert r.returncode == 1 and "names a shard outside the checkpoint" in r.stderr
    for extra, text in ((["--quantize", "4", "--group-size", "48"], "--group-size must be 32, 64 or 128"),
                        (["--mtp-depth-max", "0"], "--mtp-depth-max must be at least 1"),
                        (["--quantize", "6"], "invalid choice")):
        r = run_script("prepare_mtp_sidecar.py", "--hf-repo", source, "--base", source, "--mtp-depth-max", "1",
                       "--group-size", "32", *extra)
        assert r.returncode == 2 and text in r.stderr, r.stderr


# --- check_mtp_sidecar_provenance.py ----------------------------------------------------------

def check(directory, *extra):
    r = run_script("check_mtp_sidecar_provenance.py", str(directory), "--json", *extra)
    return r.returncode, json.loads(r.stdout)


def failed_checks(doc):
    return [c["name"] for c in doc["checks"] if not c["ok"]]


def test_checker_on_intact_tampered_and_foreign_sidecars(tmp_path):
    own = checkpoint(str(tmp_path / "own"), head=mtp_head())  # the base's own checkpoint carries the head
    out = tmp_path / "out"
    assert prepare(own, own, "--output", str(out)).returncode == 0
    code, doc = check(out, "--fair-base-only")
    assert code == 0 and doc["ok"] and doc["fair_base"] and doc["status"] == "ok", doc
    assert doc["schema_version"] == "zo.mtp_sidecar_provenance_check.v1" and doc["base_model"] == own
    assert [c["name"] for c in doc["checks"]] == ["sidecar", "runtime", "provenance", "sidecar_digest",
                                                  "runtime_digest", "base_config", "fair_base"]

    # A head from another checkpoint passes, but is not fair for --fair-base-only.
    other = checkpoint(str(tmp_path / "other"), config={"model_type": "qwen3_5", "hidden_size": HIDDEN, "x": 1},
                       head=mtp_head())
    out2 = tmp_path / "out2"
    assert prepare(own, other, "--output", str(out2)).returncode == 0
    assert check(out2)[0] == 0 and not check(out2)[1]["fair_base"]
    code, doc = check(out2, "--fair-base-only")
    assert code == 1 and failed_checks(doc) == ["fair_base"]

    # One byte of the sidecar changed, the runtime edited, the base's config changed.
    data = bytearray((out / "mtp.safetensors").read_bytes())
    data[-1] ^= 1
    (out / "mtp.safetensors").write_bytes(bytes(data))
    (out / "korve_runtime.json").write_text('{"mtp_depth_max": 0}')
    with open(os.path.join(own, "config.json"), "w") as f:
        json.dump({"model_type": "qwen3_5", "hidden_size": HIDDEN, "edited": True}, f)
    code, doc = check(out)
    assert code == 1 and doc["status"] == "failed"
    assert failed_checks(doc) == ["runtime", "sidecar_digest", "runtime_digest", "base_config"]

    # No provenance at all; a foreign tensor; an export manifest that matches; not a directory.
    (out2 / "zo_mtp_sidecar_provenance.json").unlink()
    code, doc = check(out2)
    assert code == 1 and failed_checks(doc) == ["provenance"]
    digest = hashlib.sha256((out2 / "mtp.safetensors").read_bytes()).hexdigest()
    (out2 / "zoquant_mtp_sidecar_manifest.json").write_text(json.dumps({
        "schema_version": "zoquant.protected-tensor-sidecar.v1", "role": "mtp",
        "output": {"path": "mtp.safetensors", "size_bytes": os.path.getsize(out2 / "mtp.safetensors"),
                   "sha256": digest}}))
    assert check(out2)[0] == 0
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    write_st(str(foreign / "mtp.safetensors"), {"model.norm.weight": ("BF16", [2], bf16([1, 1]))})
    code, doc = check(foreign)
    assert code == 1 and doc["checks"][0]["detail"] == "tensors outside the mtp. namespace: model.norm.weight"
    (foreign / "mtp.safetensors").write_bytes(b"\x10")
    assert check(foreign)[1]["checks"][0]["detail"].endswith("is not a safetensors file (too short)")
    code, doc = check(tmp_path / "absent")
    assert code == 1 and doc["checks"][0]["detail"].endswith("is not a directory")
    text = run_script("check_mtp_sidecar_provenance.py", str(out2))
    assert text.returncode == 0 and text.stdout.endswith("fair_base: no\n")
    # An export manifest may only describe the sidecar itself.
    manifest = json.loads((out2 / "zoquant_mtp_sidecar_manifest.json").read_text())
    manifest["output"]["path"] = "../out/mtp.safetensors"
    (out2 / "zoquant_mtp_sidecar_manifest.json").write_text(json.dumps(manifest))
    code, doc = check(out2)
    assert code == 1 and failed_checks(doc) == ["provenance"]


# --- prepare_gemma4_assistant_mtp.py ----------------------------------------------------------

def gemma_dirs(tmp_path, target_cfg=None, assistant_cfg=None, manifest=None, tokenizer=None):
    target = tmp_path / "target"
    assistant = tmp_path / "assistant"
    for d in (target, assistant):
        d.mkdir(exist_ok=True)
        (d / "tokenizer.json").write_text('{"vocab": 1}')
    (target / "config.json").write_text(json.dumps(target_cfg or {
        "model_type": "gemma4", "text_config": {"hidden_size": 1536, "vocab_size": 262144}}))
    (target / "model.safetensors").write_bytes(b"weights")
    if manifest is not None:
        (target / "model-manifest.json").write_text(json.dumps(manifest))
    cfg = {"model_type": "gemma4_assistant", "backbone_hidden_size": 1536,
           "text_config": {"vocab_size": 262144, "hidden_size": 256, "num_hidden_layers": 4,
                           "num_kv_shared_layers": 4}}
    cfg.update(assistant_cfg or {})
    (assistant / "config.json").write_text(json.dumps(cfg))
    if tokenizer is not None:
        (assistant / "tokenizer.json").write_text(tokenizer)
    return target, assistant


def pair(target, assistant, out, target_id="google/gemma-4-e2b-it", assistant_id="google/gemma-4-e2b-it-assistant",
         depth="3"):
    return run_script("prepare_gemma4_assistant_mtp.py", "--target", str(target), "--assistant", str(assistant),
                      "--target-model-id", target_id, "--assistant-model-id", assistant_id, "--max-depth", depth,
                      "--output", str(out))


def test_gemma_assistant_pairing(tmp_path):
    target, assistant = gemma_dirs(tmp_path)
    out = tmp_path / "drafter"
    r = pair(target, assistant, out)
    assert r.returncode == 0, r.stderr
    assert output_dir_of(r) == str(out)
    assert "has no model-manifest.json yet" in r.stdout
    doc = json.loads((out / "zo_gemma4_assistant_mtp.json").read_text())
    assert doc == {"schema_version": "zo.gemma4_assistant_mtp.v1", "backend": "gemma4_assistant",
                   "target_model_id": "google/gemma-4-e2b-it", "assistant_model_id": "google/gemma-4-e2b-it-assistant",
                   "assistant_path": str(assistant), "max_depth": 3, "pairing": "exact"}
    assert os.path.realpath(out / "model.safetensors") == str(target / "model.safetensors")
    # An unpublished pair leaves the exact-pair decision to the engine; a native manifest is read.
    (tmp_path / "b").mkdir()
    target2, assistant2 = gemma_dirs(tmp_path / "b", manifest={"model_family": "gemma4_unified", "hidden_size": 1536,
                                               "vocab_size": 262144})
    r = pair(target2, assistant2, tmp_path / "drafter2", target_id="me/custom", assistant_id="me/custom-assistant")
    assert r.returncode == 0, r.stderr
    assert "pairing" not in json.loads((tmp_path / "drafter2" / "zo_gemma4_assistant_mtp.json").read_text())


GEMMA_REFUSALS = [
    ("not an assistant", {}, {"model_type": "gemma4"}, None, None,
     "the assistant {a} is not a Gemma 4 assistant (model_type 'gemma4')"),
    ("vocabulary", {}, {"vocab_size": 1000}, None, None, "the assistant's vocab_size 1000 differs from the base "
                                                          "model's 262144"),
    ("backbone width", {}, {"backbone_hidden_size": 1024}, None, None,
     "the assistant's backbone_hidden_size 1024 differs from the base model's hidden_size 1536"),
    ("own keys and values", {}, {"num_kv_shared_layers": 2}, None, None,
     "every assistant layer must read the base model's keys and values (num_kv_shared_layers must equal "
     "num_hidden_layers 4)"),
    ("per-layer inputs", {}, {"hidden_size_per_layer_input": 8}, None, None,
     "the assistant uses per-layer inputs (hidden_size_per_layer_input), which the drafter does not support"),
    ("double-wide MLP", {}, {"use_double_wide_mlp": True}, None, None,
     "the assistant sets use_double_wide_mlp, which the drafter does not support"),
    ("tokenizer", {}, {}, None, '{"vocab": 2}', "the assistant's tokenizer.json differs from the base model's"),
    ("not a Gemma 4 base", {"model_type": "qwen3", "hidden_size": 1536, "vocab_size": 262144}, {}, None, None,
     "the base model {t} is not a Gemma 4 target (model_type 'qwen3')"),
    ("manifest family", {}, {}, {"model_family": "gemma4_assistant", "hidden_size": 1, "vocab_size": 1}, None,
     "the base model {t} is not a Gemma 4 target (model_family 'gemma4_assistant')"),
]


@pytest.mark.parametrize("name,target_cfg,assistant_cfg,manifest,tokenizer,message", GEMMA_REFUSALS,
                         ids=[c[0] for c in GEMMA_REFUSALS])
def test_gemma_assistant_refusals(tmp_path, name, target_cfg, assistant_cfg, manifest, tokenizer, message):
    target, assistant = gemma_dirs(tmp_path, target_cfg or None, assistant_cfg, manifest, tokenizer)
    r = pair(target, assistant, tmp_path / "drafter")
    assert (r.returncode, r.stderr) == (1, "prepare_gemma4_assistant_mtp.py: " +
                                        message.format(a=assistant, t=target) + "\n")
    assert not (tmp_path / "drafter" / "zo_gemma4_assistant_mtp.json").exists()
    r = pair(target, assistant, tmp_path / "drafter", depth="two")
    assert r.returncode == 2 and "--max-depth must be a whole number of at least 1" in r.stderr


# --- convert-korve with the shipped helpers ---------------------------------------------------

def test_convert_korve_runs_the_shipped_helpers(run, tmp_path):
    own = checkpoint(str(tmp_path / "own"), head=mtp_head())
    out = tmp_path / "sidecar"
    r = run("convert-korve", own, "--mtp-source", own, "--json", "--output", str(out), "--quantize", "8",
            "--group-size", "32", "--fair-base-only")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["status"] == "ready" and doc["output_dir"] == str(out) and doc["mtp_depth_max"] == 1
    assert doc["provenance"]["ok"] and doc["provenance"]["fair_base"]
    assert json.loads((out / "korve_runtime.json").read_text())["mtp_sidecar_bits"] == 8
    r = run("convert-korve", own, "--mtp-source", str(tmp_path / "missing"))
    assert r.returncode == 1 and "is neither a directory nor a model-hub repository id" in r.stderr


def test_engine_drafts_with_a_prepared_sidecar(zo_engine, tmp_path):
    """A head taken out of a generated pack and quantised binds in the engine, which then drafts
    and verifies with it and still produces the base model's greedy tokens."""
    bench = os.path.join(os.path.dirname(zo_engine), "zo-engine-bench")
    make_pack = os.environ.get("ZO_MAKE_TEST_PACK")
    if not (os.path.isfile(bench) and make_pack):
        pytest.skip("zo-engine-bench or make_test_pack not built")
    source = tmp_path / "source"
    subprocess.run([make_pack, "--out", str(source), "--layers", "1", "--bits", "16", "--mtp", "qwen"], check=True,
                   capture_output=True)
    base = tmp_path / "base"
    base.mkdir()
    for name in os.listdir(source):
        if name not in ("mtp.safetensors", "korve_runtime.json"):
            os.symlink(source / name, base / name)

    def generate(model_dir):
        # The head is not certified to draft by default: the automatic MTP policy drafts with it
        # only when MTP is requested.
        r = subprocess.run([bench, "generate", "--mlx", "--mlx-model-artifacts-dir", str(model_dir), "--tokens",
                            "1,2,3", "--max-output-tokens", "8", "--ignore-eos", "--json"],
                           env=dict(os.environ, ZO_MLX_MTP_FORCE_REQUESTED="1"),
                           capture_output=True, text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        doc = json.loads(r.stdout)
        return doc["output_tokens"], doc["route"]["crossover_decisions"]

    plain_tokens, plain = generate(base)
    assert plain["zo_mtp_available"] == 0
    for bits in ("4", "8", None):
        out = tmp_path / ("out-%s" % bits)
        r = prepare(str(base), str(source), "--output", str(out), *(["--quantize", bits] if bits else []))
        assert r.returncode == 0, r.stderr
        tokens, decisions = generate(out)
        assert decisions["zo_mtp_available"] == 1 and decisions["zo_mtp_verify_tokens"] > 0, bits
        assert tokens == plain_tokens, bits
