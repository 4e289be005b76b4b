"""scripts/run.sh, the README's first command: which zo-engine-server command line it ends in.

The script runs in a stand-in checkout whose set-up step, cmake, test-pack tool and server are
stubs; the server stub records its working directory and arguments."""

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
          "\"allow\": os.environ.get(\"ZO_ALLOW_UNSUPPORTED_HOST\")}, open(os.environ[\"RUN_RECORD\"], \"w\"))' "
          '"$@"\n')
    caller = tmp_path / "work"
    os.makedirs(caller / "my-model")

    def run(*args):
        record = tmp_path / "record.json"
        env = dict(os.environ, PATH="%s:%s" % (tmp_path / "bin", os.environ["PATH"]), RUN_RECORD=str(record))
        r = subprocess.run(["bash", str(root / "scripts" / "run.sh"), *args], cwd=caller, env=env,
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        doc = json.loads(record.read_text())
        packs = tmp_path / "record.json.packs"
        doc["packs_made"] = len(packs.read_text().split()) if packs.exists() else 0
        return doc

    run.root = str(root)
    run.caller = str(caller)
    return run


def test_a_relative_model_directory_is_the_callers(checkout):
    # Started from another directory, "my-model" is the caller's folder, not one in the checkout.
    doc = checkout("my-model", "--model-id", "mine", "--port", "31500")
    assert doc["argv"] == ["--mlx-model-artifacts-dir", "my-model", "--model-id", "mine", "--port", "31500"]
    assert doc["cwd"] == checkout.caller
    assert doc["allow"] == "1"
    assert doc["packs_made"] == 0


def test_the_demo_pack_and_its_model_id(checkout):
    demo = os.path.join(checkout.root, "build", "demo-pack")
    doc = checkout("--port", "31500")
    assert doc["argv"] == ["--mlx-model-artifacts-dir", demo, "--model-id", "zo-demo", "--port", "31500"]
    assert doc["packs_made"] == 1
    # A model id of the caller's replaces the demo's own, instead of repeating the option.
    for given in (["--model-id", "mine"], ["--model-id=mine"]):
        doc = checkout(*given)
        assert doc["argv"] == ["--mlx-model-artifacts-dir", demo, *given]
    assert doc["packs_made"] == 1


def test_options_that_choose_the_model_go_straight_to_the_server(checkout):
    args = ["--preset", "qwen3.5-9b", "--resolve-model-artifacts", "hf-cache", "--hf-cache-root", "cache"]
    doc = checkout(*args)
    assert doc["argv"] == args
    assert doc["cwd"] == checkout.caller
