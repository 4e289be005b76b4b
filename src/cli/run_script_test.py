"""scripts/run.sh, the README's first command: which zo-engine-server command line it ends in.

The script runs in a stand-in checkout whose set-up step, cmake, test-pack tool, download helper
and server are stubs; the server stub records its working directory and arguments, the download
stub its arguments."""

import json
import os
import shutil
import stat
import subprocess

import pytest

SCRIPTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")


def _stub(path, body):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


@pytest.fixture
def checkout(tmp_path):
    root = tmp_path / "checkout"
    os.makedirs(root / "scripts")
    shutil.copy(os.path.join(SCRIPTS, "run.sh"), root / "scripts" / "run.sh")
    _stub(str(root / "scripts" / "setup.sh"), "exit 0\n")
    _stub(str(tmp_path / "bin" / "cmake"), "exit 0\n")
    _stub(str(root / "build" / "tools" / "test_pack" / "make_test_pack"),
          'mkdir -p "$2" && echo "{}" > "$2/model-manifest.json" && echo made >> "$RUN_RECORD.packs"\n')
    _stub(str(root / "build" / "src" / "server" / "zo-engine-server"),
          "exec python3 -c 'import json, os, sys; json.dump({\"cwd\": os.getcwd(), \"argv\": sys.argv[1:], "
          "\"allow\": os.environ.get(\"ZO_ALLOW_UNSUPPORTED_HOST\"), "
          "\"batched\": os.environ.get(\"ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED\")}, open(os.environ[\"RUN_RECORD\"], \"w\"))' "
          '"$@"\n')
    # The download stub records its arguments and answers as the hub would (HUB=up: the model is
    # ready in the cache) or as an unreachable hub does.
    with open(root / "scripts" / "download_model.py", "w") as f:
        f.write("import json, os, sys\n"
                "open(os.environ['RUN_RECORD'] + '.download', 'w').write(json.dumps(sys.argv[1:]))\n"
                "up = os.environ.get('HUB') == 'up'\n"
                "sys.stderr.write('[####] 100%\\n')\n"
                "print(json.dumps({'schema_version': 'zo.download_model.v1',\n"
                "                  'status': 'ready' if up else 'download_failed',\n"
                "                  'dest': '/cache/snapshots/abc' if up else None}))\n"
                "sys.exit(0 if up else 1)\n")
    caller = tmp_path / "work"
    os.makedirs(caller / "my-model")

    def run(*args, hub="up", env_extra=None):
        record = tmp_path / "record.json"
        env = dict(os.environ, PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]), RUN_RECORD=str(record),
                   HUB=hub)
        env.pop("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED", None)
        env.pop("ZO_ALLOW_UNSUPPORTED_HOST", None)
        env.update(env_extra or {})
        r = subprocess.run(["bash", str(root / "scripts" / "run.sh"), *args], cwd=caller, env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        doc = json.loads(record.read_text())
        packs = tmp_path / "record.json.packs"
        doc["packs_made"] = len(packs.read_text().split()) if packs.exists() else 0
        download = tmp_path / "record.json.download"
        doc["download"] = json.loads(download.read_text()) if download.exists() else None
        if download.exists():
            download.unlink()
        doc["stderr"] = r.stderr
        return doc

    run.root = str(root)
    run.caller = str(caller)
    return run


def test_a_relative_model_directory_is_the_callers(checkout):
    # Started from another directory, "my-model" is the caller's folder, not one in the checkout.
    doc = checkout("my-model", "--model-id", "mine", "--port", "31500")
    assert doc["argv"] == ["--mlx-model-artifacts-dir", "my-model", "--model-id", "mine", "--port", "31500"]
    assert doc["cwd"] == checkout.caller
    # The host gate admits a processor with the runtime's features: no override is set.
    assert doc["allow"] is None
    assert doc["packs_made"] == 0
    assert doc["download"] is None


DEFAULT_REPO = "HuggingFaceTB/SmolLM2-360M-Instruct"


def test_the_default_is_a_real_model_from_the_hub(checkout):
    doc = checkout("--port", "31500")
    assert doc["download"][0] == DEFAULT_REPO
    assert "--progress-bar" in doc["download"] and "--json" in doc["download"]
    assert any(a.startswith("--revision=") and len(a) == len("--revision=") + 40 for a in doc["download"])
    assert doc["argv"] == ["--mlx-model-artifacts-dir", "/cache/snapshots/abc", "--model-id", DEFAULT_REPO,
                           "--port", "31500"]
    assert doc["packs_made"] == 0
    assert "[####] 100%" in doc["stderr"]  # the download's progress bar reaches the terminal
    # A model id of the caller's replaces the hub id, instead of repeating the option.
    for given in (["--model-id", "mine"], ["--model-id=mine"]):
        assert checkout(*given)["argv"] == ["--mlx-model-artifacts-dir", "/cache/snapshots/abc", *given]


def test_without_a_hub_the_demo_pack_is_served_and_said_so(checkout):
    demo = os.path.join(checkout.root, "build", "demo-pack")
    doc = checkout("--port", "31500", hub="down")
    assert doc["argv"] == ["--mlx-model-artifacts-dir", demo, "--model-id", "zo-demo", "--port", "31500"]
    assert doc["packs_made"] == 1
    said = [line for line in doc["stderr"].splitlines() if "demo pack" in line]
    assert len(said) == 1 and DEFAULT_REPO in said[0], doc["stderr"]
    for given in (["--model-id", "mine"], ["--model-id=mine"]):
        doc = checkout(*given, hub="down")
        assert doc["argv"] == ["--mlx-model-artifacts-dir", demo, *given]
    assert doc["packs_made"] == 1


def test_options_that_choose_the_model_go_straight_to_the_server(checkout):
    args = ["--preset", "qwen3.5-9b", "--resolve-model-artifacts", "hf-cache", "--hf-cache-root", "cache"]
    doc = checkout(*args)
    assert doc["argv"] == args
    assert doc["cwd"] == checkout.caller
    assert doc["download"] is None


def test_batched_decode_is_allowed_for_the_default_model_only(checkout):
    # The default model's batched rows equal its requests decoded alone, so run.sh lets
    # concurrent requests decode together without a certification file; a model the caller
    # names, and the demo pack, keep the server's own rule. A value the caller set is kept.
    assert checkout("--port", "31500")["batched"] == "1"
    assert checkout("--port", "31500", env_extra={"ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED": "0"})["batched"] == "0"
    assert checkout("my-model")["batched"] is None
    assert checkout("--port", "31500", hub="down")["batched"] is None
