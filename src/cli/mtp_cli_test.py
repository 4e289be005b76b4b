"""convert-korve and download-mtp: the helper runs they drive (with stand-in helpers), their
JSON and progress documents, the Gemma assistant road, and the shipped helpers' refusals."""

import json
import os
import stat
import subprocess
import sys

import pytest

from fake_hub import Repo

FAKE_PREPARE = r'''import json, os, sys
args = sys.argv[1:]
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps(["prepare"] + args) + "\n")
if os.environ.get("FAKE_PREPARE_STATUS"):
    sys.stderr.write("prepare failed\n")
    sys.exit(int(os.environ["FAKE_PREPARE_STATUS"]))
print("working")
if os.environ.get("FAKE_PREPARE_RAW"):
    sys.stdout.flush()
    sys.stdout.buffer.write(b"\xfe\xff\n")
    sys.stdout.buffer.flush()
print("Output dir: " + os.environ.get("FAKE_OUTPUT", "/tmp/sidecar"))
'''

FAKE_CHECK = r'''import json, os, sys
with open(os.environ["FAKE_LOG"], "a") as f:
    f.write(json.dumps(["check"] + sys.argv[1:]) + "\n")
sys.stdout.write(os.environ.get("FAKE_CHECK_OUT", '{"fair": true}'))
sys.exit(int(os.environ.get("FAKE_CHECK_STATUS", "0")))
'''


@pytest.fixture
def helpers(tmp_path):
    paths = {}
    for name, text in (("prepare", FAKE_PREPARE), ("check", FAKE_CHECK), ("gemma", FAKE_PREPARE)):
        p = tmp_path / ("fake_%s.py" % name)
        p.write_text(text)
        paths[name] = str(p)
    log = tmp_path / "helper-log"
    return {
        "ZO_ENGINE_PREPARE_MTP_SIDECAR_HELPER": paths["prepare"],
        "ZO_ENGINE_CHECK_MTP_SIDECAR_HELPER": paths["check"],
        "ZO_ENGINE_PREPARE_GEMMA4_ASSISTANT_MTP_HELPER": paths["gemma"],
        "FAKE_LOG": str(log),
        "log": log,
    }


def calls(helpers):
    return [json.loads(line) for line in helpers["log"].read_text().splitlines()]


def env_of(helpers, **extra):
    e = {k: v for k, v in helpers.items() if k != "log"}
    e.update(extra)
    return e


REFUSALS = [
    (["convert-korve", "m"], "convert-korve requires --mtp-source"),
    (["convert-korve", "--mtp-source", "r"], "convert-korve requires a base model"),
    (["convert-korve", "a", "b", "--mtp-source", "r"], "convert-korve accepts exactly one base model argument"),
    (["convert-korve", "m", "--mtp-source", "r", "--quantize", "6"], "--quantize must be 4 or 8"),
    (["convert-korve", "m", "--bogus"], "unknown convert-korve option: --bogus"),
    (["download-mtp"], "download-mtp requires a model"),
    (["download-mtp", "a", "b"], "download-mtp accepts exactly one model argument"),
    (["download-mtp", "m", "--quantize", "5"], "--quantize must be 4 or 8"),
    (["download-mtp", "m", "--quantize", "--json"], '--quantize requires a value, got option-like "--json"'),
    (["download-mtp", "m", "--bogus"], "unknown download-mtp option: --bogus"),
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(a) for a, _ in REFUSALS])
def test_refusals(run, args, message):
    r = run(*args)
    assert (r.returncode, r.stderr, r.stdout) == (2, message + "\n", "")


def test_convert_korve_text_and_json(run, helpers, tmp_path):
    r = run("convert-korve", "Qwen/Qwen3.6-27B", "--mtp-source", "src/repo", extra_env=env_of(helpers))
    assert r.returncode == 0, r.stderr
    assert r.stdout == "working\nOutput dir: /tmp/sidecar\n{\"fair\": true}"
    assert calls(helpers) == [
        ["prepare", "--hf-repo", "src/repo", "--base", "Qwen/Qwen3.6-27B", "--mtp-depth-max", "3", "--group-size", "64"],
        ["check", "/tmp/sidecar", "--json"]]
    helpers["log"].unlink()
    out = tmp_path / "x"
    r = run("convert-korve", "base", "--mtp-source", "src", "--json", "--output", "~/x", "--quantize", "4",
            "--fair-base-only", "--group-size", "32", extra_env=env_of(helpers, HOME=str(tmp_path),
                                                                        FAKE_CHECK_OUT="not json"))
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc == {"base_model": "base", "command": "convert-korve", "mtp_depth_max": 1, "mtp_source": "src",
                   "output_dir": str(out), "provenance": {"raw": "not json"}, "schema_version": "zo.convert_korve.v1",
                   "status": "ready"}
    assert calls(helpers)[0][-4:] == ["--output", "~/x", "--quantize", "4"]
    assert calls(helpers)[1] == ["check", str(out), "--json", "--fair-base-only"]


def test_convert_korve_relays_helper_output_byte_for_byte(zo_engine, env, helpers):
    # Bytes that are not UTF-8 reach the terminal as the helper wrote them.
    e = dict(env)
    e.update(env_of(helpers, FAKE_PREPARE_RAW="1"))
    r = subprocess.run([zo_engine, "convert-korve", "m", "--mtp-source", "r"], env=e, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"working\n\xfe\xff\nOutput dir: /tmp/sidecar\n{\"fair\": true}"


def test_convert_korve_helper_failures(run, helpers):
    for extra in ([], ["--json"]):
        r = run("convert-korve", "m", "--mtp-source", "r", *extra, extra_env=env_of(helpers, FAKE_PREPARE_STATUS="3"))
        assert r.returncode == 3 and r.stderr == "prepare failed\n" and r.stdout == ""
    r = run("convert-korve", "m", "--mtp-source", "r", extra_env=env_of(helpers, FAKE_CHECK_STATUS="4"))
    assert r.returncode == 4


def test_shipped_helper_refusal_is_relayed(run):
    r = run("convert-korve", "m", "--mtp-source", "r")
    assert r.returncode == 1
    assert r.stderr == "prepare_mtp_sidecar.py: base model m is neither a directory nor a model-hub repository id\n"


def tiny_model():
    index = {"weight_map": {"a": "model.safetensors"}}
    return {"config.json": b"{}", "model.safetensors": b"\0" * 64,
            "model.safetensors.index.json": json.dumps(index).encode()}


def test_download_mtp_qwen_road(run, hub, helpers, env):
    repo = hub.add("mlx-community/Qwen3.6-27B-6bit", Repo(tiny_model()))
    r = run("download-mtp", " QWEN36_27B ", "--json", extra_env=env_of(helpers))
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["schema_version"] == "zo.download_mtp.v1" and doc["command"] == "download-mtp"
    assert doc["status"] == "ready" and doc["mtp_source"] == "Qwen/Qwen3.6-27B" and doc["mtp_depth_max"] == 3
    base_dir = os.path.join(env["HF_HUB_CACHE"], "models--mlx-community--Qwen3.6-27B-6bit", "snapshots", repo.commit)
    assert doc["base_model"] == base_dir and doc["download"]["dest"] == base_dir
    assert calls(helpers)[0][:5] == ["prepare", "--hf-repo", "Qwen/Qwen3.6-27B", "--base", base_dir]

    r = run("download-mtp", "qwen3.6-27b", "--progress-json", extra_env=env_of(helpers))
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert all(line["event"] == "progress" for line in lines[:-1]) and len(lines) > 1
    assert lines[-1]["status"] == "ready"


def test_download_mtp_failures_and_targets(run, hub, helpers):
    r = run("download-mtp", "Qwen/Qwen3.6-27B")
    assert r.returncode == 2
    assert r.stderr.startswith('unknown download-mtp target: "Qwen/Qwen3.6-27B"; use one of these targets:\n')
    assert r.stderr.endswith("  - qwen3-coder-next -> mlx-community/Qwen3-Coder-Next-4bit (qwen-sidecar-mtp; aliases: "
                             "qwen3-coder-next, qwen3-coder-next-4bit, qwen3_coder_next, coder-next)\n")
    r = run("download-mtp", "nope", "--progress-json")
    assert r.returncode == 2
    doc = json.loads(r.stdout)
    assert doc["status"] == "error" and doc["base_model"] == "nope"
    r = run("download-mtp", "--bogus", "--progress-json")
    assert r.returncode == 2 and json.loads(r.stdout)["status"] == "invalid_arguments"
    assert json.loads(r.stdout)["base_model"] is None
    # The base repository is missing on the hub: the download fails.
    r = run("download-mtp", "coder-next", "--json", extra_env=env_of(helpers))
    assert r.returncode == 1
    doc = json.loads(r.stdout)
    assert doc["status"] == "download_failed" and doc["repo_id"] == "mlx-community/Qwen3-Coder-Next-4bit"
    r = run("download-mtp", "coder-next", extra_env=env_of(helpers))
    assert r.returncode == 2
    assert r.stderr.endswith("base model download did not produce ready Zo artifacts; run: zo-engine download "
                             "coder-next\n")


def test_download_mtp_gemma_road(run, hub, helpers, env):
    hub.add("mlx-community/gemma-4-26b-a4b-it-6bit", Repo(tiny_model()))
    assistant = hub.add("google/gemma-4-26b-a4b-it-assistant", Repo(tiny_model()))
    r = run("download-mtp", "gemma4-26b", "--json", extra_env=env_of(helpers, FAKE_OUTPUT="/tmp/drafter"))
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["status"] == "ready" and doc["kind"] == "gemma_assistant_mtp"
    assert doc["assistant_repo_id"] == "google/gemma-4-26b-a4b-it-assistant"
    assert doc["max_depth"] == 1 and doc["output_dir"] == "/tmp/drafter"
    gemma = calls(helpers)[0]
    assistant_dir = os.path.join(env["HF_HUB_CACHE"], "models--google--gemma-4-26b-a4b-it-assistant", "snapshots",
                                 assistant.commit)
    assert gemma[gemma.index("--assistant") + 1] == assistant_dir
    assert gemma[gemma.index("--max-depth") + 1] == "1"
    assert gemma[gemma.index("--output") + 1] == os.path.join(
        env["HF_HUB_CACHE"], "models--zo-local--gemma-4-26b-a4b-it-6bit-assistant-mtp", "snapshots", "v1")
    r = run("download-mtp", "gemma4-26b", "--progress-json", extra_env=env_of(helpers, FAKE_PREPARE_STATUS="5"))
    assert r.returncode == 5
    last = json.loads(r.stdout.splitlines()[-1])
    assert last["status"] == "prepare_failed" and last["exit_code"] == 5


def test_download_mtp_gemma_road_shows_script_output_as_text(zo_engine, hub, helpers, env):
    # The assistant road turns the script's output into text: bytes that are not UTF-8 are replaced.
    hub.add("mlx-community/gemma-4-26b-a4b-it-6bit", Repo(tiny_model()))
    hub.add("google/gemma-4-26b-a4b-it-assistant", Repo(tiny_model()))
    e = dict(env)
    e.update(env_of(helpers, FAKE_PREPARE_RAW="1", FAKE_OUTPUT="/tmp/drafter"))
    r = subprocess.run([zo_engine, "download-mtp", "gemma4-26b"], env=e, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert b"working\n\xef\xbf\xbd\xef\xbf\xbd\nOutput dir: /tmp/drafter\n" in r.stdout
