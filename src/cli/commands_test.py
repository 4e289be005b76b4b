"""zo-engine's command line: usage and version, the refusal texts (exit status 2), the
serve plan and the start of zo-engine-server on a model downloaded from a fake hub."""

import json
import os
import signal
import socket
import subprocess
import time
import urllib.request

import pytest

from fake_hub import Repo, files_of_dir

RETIRED = ("Qwen 3.8 affine and non-MTP packs are retired; use qwen3.8-27b:zoq or qwen3.8-flash-next:mxfp4 "
           "(MLX ZoQ MXFP4 MTP)")

REFUSALS = [
    (["Serve"], "unknown command: Serve\n\nRun `zo-engine --help` for usage."),
    (["serve"], "serve requires a model directory or alias"),
    (["serve", "--", "x"], "serve requires a model directory or alias"),
    (["serve", "--help"], "unknown serve option: --help"),
    (["serve", "-x", "m"], "unknown serve option: -x"),
    (["serve", "a", "b"], "serve accepts exactly one model argument"),
    (["serve", "--port"], "--port requires a value"),
    (["serve", "m", "--host", "-h"], '--host requires a value, got option-like "-h"'),
    (["serve", "m", "--hf-cache-root"], "--hf-cache-root requires a value"),
    (["serve", "Quorvane/Zo-Qwen3.8-27B-MLX-ZoQ-MXFP4"], RETIRED),
    (["download", "a", "b"], "download accepts at most one model argument"),
    (["download", "-x"], "unknown download option: -x"),
    (["download", "m", "--dest"], "--dest requires a value"),
    (["download", "--force", "--local-only", "m"], "download --force cannot be combined with --local-only"),
    (["download", "--force", "--local-only", "--list"], "download --force cannot be combined with --local-only"),
    (["download", "qwen3.8-27b-4bit"], RETIRED),
    (["download", "qwen3.8-flash-next-mxfp8"],
     "Qwen 3.8 ZoQ MXFP8 MTP pack admission is pending; use pinned MXFP4 MTP"),
    (["download", "owner/repo/resolve/main/x"],
     '"owner/repo/resolve/main/x" links to a single file, not a model repo; pass the model page '
     "(https://huggingface.co/owner/repo) instead"),
    (["models", "ls"], "unknown models command: ls\n\nUsage:\n  zo-engine models list [--models-dir <path>] [--json]\n"
     "  zo-engine models info <alias-or-path> [--json]\n  zo-engine models rm <path> [--dry-run] [--yes] [--json]"),
    (["models", "list", "x"], "models list does not accept positional arguments"),
    (["models", "list", "--bogus"], "unknown models list option: --bogus"),
    (["models", "info"], "models info requires an alias or path"),
    (["models", "info", "nope"], 'unknown model alias or missing local path: "nope"; run `zo-engine models list`'),
    (["models", "rm"], "models rm requires a local model path"),
    (["models", "rm", "gemma4-12b", "--yes"], "models rm refuses aliases; pass an explicit local model directory path"),
    (["mtp-capability", "--verbose"], "unknown mtp-capability option: --verbose"),
    (["tui"], "zo-engine tui needs an interactive terminal"),
    (["tui", "-H", "help"], "zo-engine tui needs an interactive terminal"),
]


@pytest.mark.parametrize("args,message", REFUSALS, ids=[" ".join(a) for a, _ in REFUSALS])
def test_refusals_exit_2_with_the_message_alone(run, args, message):
    r = run(*args)
    assert r.returncode == 2
    assert r.stderr == message + "\n"
    assert r.stdout == ""


def test_unknown_alias_suggestions(run):
    r = run("serve", "qwen3.6-27x")
    assert r.returncode == 2
    assert r.stderr == (
        'unknown model alias or missing local directory: "qwen3.6-27x"; did you mean "qwen3.6-27b", '
        '"qwen3-6-27b", "qwen36-27b"?; pass a local directory, a Hugging Face owner/repo reference, or run '
        "`zo-engine download --list`\n")


def test_usage_and_version(run):
    for args in ([], ["-h"], ["--help", "extra"]):
        r = run(*args)
        assert r.returncode == 0 and r.stdout.startswith("Usage:\n  zo-engine --version\n  zo-engine -V\n")
        assert r.stdout.endswith("  zo-engine tui\n")
    for flag in ("--version", "-V"):
        assert run(flag).stdout == "7.7.0\n"


def test_download_progress_errors_end_with_a_failure_line(run):
    r = run("download", "--list", "--progress-json")
    assert r.returncode == 2
    assert r.stderr == "download --progress-json cannot be combined with --list\n"
    line = json.loads(r.stdout)
    assert line == {"dest": None, "errors": ["download --progress-json cannot be combined with --list"],
                    "input": None, "repo_id": None, "revision": None, "schema_version": "zo.download_model.v1",
                    "status": "download_failed"}
    r = run("download", "m", "-x", "--progress-json")
    assert r.returncode == 2 and json.loads(r.stdout)["input"] is None
    r = run("download", "zzzz", "--progress-json")
    assert r.returncode == 2 and json.loads(r.stdout)["input"] == "zzzz"
    assert r.stderr.startswith('unknown model alias or repo id: "zzzz"; pass a Hugging Face repo id')


def test_download_listing(run):
    r = run("download", "--list", "--json")
    assert r.returncode == 0
    payload = json.loads(r.stdout)
    assert payload["schema_version"] == "zo.download_options.v1"
    assert all(t["repo_id"].startswith("Quorvane/") for t in payload["targets"])
    assert payload["examples"][-1] == "zo-engine download owner/repo@revision"
    r = run("download", "--json")
    assert r.returncode == 2 and json.loads(r.stdout) == payload
    r = run("download")
    assert r.returncode == 2
    assert r.stdout.startswith("missing model alias or repo id\n\nAvailable Zo-ready Quorvane snapshots\n")
    assert "  - zo-qwen3.6-27b-zoq-6bit -> Quorvane/Zo-Qwen3.6-27B-MLX-ZoQ-6bit-MTP@" in r.stdout
    assert r.stdout.endswith("  zo-engine download owner/repo@revision (or /tree/<revision> links)\n")


def test_models_list_info_and_rm(run, tmp_path, test_pack):
    models = tmp_path / "models"
    (models / "ok").mkdir(parents=True)
    (models / "ok" / "config.json").write_text("{}")
    (models / "weights-only").mkdir()
    (models / "config.json").write_text("{}")
    r = run("models", "list", "--models-dir", str(models))
    assert r.returncode == 0
    assert r.stdout.startswith("Supported aliases:\n  - zo-qwen3.8-flash-next-zoq-mxfp4 -> ")
    assert r.stdout.endswith("Local artifacts:\n  - %s\n" % (models / "ok"))
    r = run("models", "list")
    assert r.stdout.endswith("Local artifacts:\n  - set ZO_ENGINE_MODELS_DIR or pass --models-dir\n")
    doc = json.loads(run("models", "list", "--json", extra_env={"ZO_ENGINE_MODELS_DIR": str(models)}).stdout)
    assert len(doc["supported_aliases"]) == 93
    assert doc["local_artifacts"]["items"] == [
        {"config_present": True, "kind": "local_artifact", "manifest_present": False, "path": str(models / "ok")}]
    assert run("models", "info", "owner/name").stdout == "Repo id: owner/name\nManaged alias: false\n"
    assert run("models", "info", "gemma4-12b").stdout == (
        "Supported alias: gemma4-12b\nRepo: mlx-community/gemma-4-12B-it-4bit\nPreset: gemma4-12b\n")
    r = run("models", "rm", str(models / "ok"))
    assert r.stdout == "Dry run: would remove %s\nPass --yes to remove this local artifact directory.\n" % (
        models / "ok")
    assert (models / "ok").is_dir()
    cache_dir = tmp_path / "hub-cache" / "models--o--n" / "snapshots" / "c"
    cache_dir.mkdir(parents=True)
    (cache_dir / "config.json").write_text("{}")
    r = run("models", "rm", str(cache_dir), "--yes")
    assert r.returncode == 2 and "refuses Hugging Face cache paths" in r.stderr
    doc = json.loads(run("models", "rm", str(models / "ok"), "--yes", "--json").stdout)
    assert doc["removed"] is True and doc["safety"]["dry_run"] is False
    assert not (models / "ok").exists()


@pytest.mark.parametrize("query,label,repo", [
    ("muse-glimmer-30b:zoq", "zo-muse-glimmer-30b-6bit", "Quorvane/Zo-Muse-Glimmer-30B-MLX-ZoQ-6bit"),
    ("qwen3-vl-8b:zoq", "zo-qwen3-vl-8b", "Quorvane/Zo-Qwen3-VL-8B-Instruct-MLX-ZoQ-6bit"),
    ("gpt-oss-20b-4bit", "gpt-oss-20b", "mlx-community/gpt-oss-20b-MXFP4-Q4"),
])
def test_models_info_finds_family_and_bit_width_aliases(run, query, label, repo):
    r = run("models", "info", query, "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert doc["kind"] == "supported_alias"
    assert (doc["profile"]["label"], doc["profile"]["repo_id"]) == (label, repo)


def test_mtp_capability_line(run):
    line = run("mtp-capability").stdout
    assert line == run("mtp-capability", "--json").stdout
    assert json.loads(line)["supported_bits"] == [2, 4, 6, 8, 16]
    assert run("mtp-capability", "--json", "-h").stdout.startswith("Usage:\n  zo-engine mtp-capability [--json]\n")


def model_and_echo_server(tmp_path):
    """An empty model folder and a stand-in server program that prints its arguments."""
    model = tmp_path / "my-model"
    model.mkdir()
    fake_server = tmp_path / "fake-server"
    fake_server.write_text("#!/bin/sh\necho \"server $*\"\n")
    fake_server.chmod(0o755)
    return model, fake_server


def test_serve_local_dir_plan(run, tmp_path):
    model, fake_server = model_and_echo_server(tmp_path)
    r = run("serve", str(model), "--json", "--", "--max-batch-tokens", "4096",
            extra_env={"ZO_ENGINE_SERVER": str(fake_server)})
    assert r.returncode == 0, r.stderr
    plan_text, server_line = r.stdout.rsplit("}\n", 1)
    plan = json.loads(plan_text + "}")
    assert plan["resolved"] == {"kind": "local_dir", "model": str(model)}
    assert plan["server"]["argv"] == [str(fake_server), "--host", "127.0.0.1", "--port", "31418", "--mlx",
                                      "--mlx-model-artifacts-dir", str(model), "--max-batch-tokens", "4096"]
    assert server_line == "server %s\n" % " ".join(plan["server"]["argv"][1:])


PASSTHROUGH_AFTER_THE_DASHES = [
    # (serve's own options and what follows "--", the URL's host and port, the server's arguments after the dir)
    (["--", "--port", "4321", "--max-batch-tokens", "8"], "127.0.0.1", "31418",
     ["--port", "4321", "--max-batch-tokens", "8"]),
    (["--port", "1", "--", "--port=4321", "--host=0.0.0.0"], "127.0.0.1", "1", ["--port=4321", "--host=0.0.0.0"]),
    (["--host", "::1", "--", "--"], "::1", "31418", ["--"]),
]


@pytest.mark.parametrize("args,host,port,rest", PASSTHROUGH_AFTER_THE_DASHES,
                         ids=[" ".join(a) for a, _, _, _ in PASSTHROUGH_AFTER_THE_DASHES])
def test_arguments_after_the_dashes_reach_the_server_unchanged(run, tmp_path, args, host, port, rest):
    model, fake_server = model_and_echo_server(tmp_path)
    r = run("serve", str(model), "--json", "--dry-run", *args, extra_env={"ZO_ENGINE_SERVER": str(fake_server)})
    assert r.returncode == 0, r.stderr
    plan = json.loads(r.stdout)
    assert plan["server"]["url"] == "http://%s:%s" % (host, port)
    assert plan["server"]["argv"][1:] == ["--host", host, "--port", port, "--mlx", "--mlx-model-artifacts-dir",
                                          str(model), *rest]


def test_serve_plan_hides_the_api_key_but_the_server_gets_it(run, tmp_path):
    model, fake_server = model_and_echo_server(tmp_path)
    for passthrough, shown, given in [
        (["--api-key", "sekret"], ["--api-key", "<redacted>"], "--api-key sekret"),
        (["--api-key=sekret", "--max-batch-tokens", "1"], ["--api-key=<redacted>", "--max-batch-tokens", "1"],
         "--api-key=sekret --max-batch-tokens 1"),
        (["--api-key", "--max-batch-tokens", "8"], ["--api-key", "--max-batch-tokens", "8"],
         "--api-key --max-batch-tokens 8"),
    ]:
        for mode in (["--json"], []):
            r = run("serve", str(model), *mode, "--", *passthrough, extra_env={"ZO_ENGINE_SERVER": str(fake_server)})
            assert r.returncode == 0, r.stderr
            plan_text, server_line = r.stdout.rsplit("\n", 2)[0:2]
            assert "sekret" not in plan_text
            assert server_line.endswith(given)
            if mode:
                argv = json.loads(plan_text)["server"]["argv"]
            else:
                argv = plan_text.split("Command:\n  ", 1)[1].split(" ")
            assert argv[-len(shown):] == shown


def test_server_found_above_a_deps_directory_and_variables_naming_no_file_skipped(zo_engine, tmp_path):
    import shutil
    (tmp_path / "deps").mkdir()
    shutil.copy(zo_engine, tmp_path / "deps" / "zo-engine")
    server = tmp_path / "zo-engine-server"
    server.write_text("#!/bin/sh\nexit 0\n")
    server.chmod(0o755)
    model = tmp_path / "model"
    model.mkdir()
    env = {"PATH": "/usr/bin:/bin", "HOME": str(tmp_path), "ZO_ENGINE_SERVER": str(tmp_path)}
    r = subprocess.run([str(tmp_path / "deps" / "zo-engine"), "serve", str(model), "--dry-run", "--json"], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["server"]["argv"][0] == str(server)


def test_serve_dry_run_of_a_pinned_alias(run, tmp_path):
    r = run("serve", "zo-qwen3.6-27b-zoq-6bit", "--dry-run", "--download")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("De Durevo server: http://127.0.0.1:31418\nCommand:\n  ")
    r = run("serve", "zo-qwen3.6-27b-zoq-6bit", "--dry-run", "--json", "--download")
    plan = json.loads(r.stdout)["resolved"]
    assert plan["download"] == {"compatibility_flag": True, "dry_run": True, "offline": False, "required": True}
    assert plan["certification"] == "candidate"
    assert plan["path"] == os.path.join(str(tmp_path / "hub-cache"),
                                        "models--Quorvane--Zo-Qwen3.6-27B-MLX-ZoQ-6bit-MTP", "snapshots",
                                        plan["revision"])
    plan = json.loads(run("serve", "owner/repo", "--dry-run", "--json").stdout)["resolved"]
    assert plan["path"] == "<resolved-hf-snapshot:owner/repo>"


def test_serve_offline_without_a_cached_snapshot(run, hub):
    r = run("serve", "owner/repo", "--offline")
    assert r.returncode == 2
    assert r.stderr.endswith("model resolution did not produce ready Zo artifacts; disable --offline or download the "
                             "pinned snapshot first\n")
    assert "Status: not_cached" in r.stdout
    assert hub.requests == []


def test_serve_downloads_a_hub_model_whole_and_hands_it_to_the_server(run, hub, tmp_path):
    # The model type is the server's to judge: serve downloads the snapshot and starts the server.
    hub.add("owner/model", Repo({"config.json": b'{"model_type": "gpt2", "n_layer": 12}',
                                 "model.safetensors": b"\0" * 65536, "tokenizer.json": b"{}"}))
    _, fake_server = model_and_echo_server(tmp_path)
    r = run("serve", "owner/model", extra_env={"ZO_ENGINE_SERVER": str(fake_server)})
    fetched = sorted(p.rsplit("/", 1)[-1] for _, p, _ in hub.requests if "/resolve/" in p or "/cdn/" in p)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1].startswith("server --host 127.0.0.1 --port 31418 --mlx --mlx-model-artifacts-dir ")
    assert "model.safetensors" in fetched and "config.json" in fetched, fetched


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_serve_alias_downloads_from_the_hub_and_starts_the_server(zo_engine, env, hub, hub_checkpoint):
    repo = hub.add("Quorvane/Zo-Qwen3.5-9B-MLX-OptiQ-4bit-MTP", Repo(files_of_dir(hub_checkpoint)))
    port = free_port()
    e = dict(env)
    e["ZO_ENGINE_SERVER"] = os.environ["ZO_ENGINE_SERVER_BIN"]
    proc = subprocess.Popen([zo_engine, "serve", "zo-qwen3.5-9b", "--port", str(port), "--", "--model-id", "zo-qwen"],
                            env=e,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 90
        health = None
        while time.monotonic() < deadline and proc.poll() is None:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/v1/models" % port, timeout=2) as resp:
                    health = resp.status
                    models = json.loads(resp.read())
                    break
            except OSError:
                time.sleep(0.2)
        assert health == 200, proc.poll()
        assert [m["id"] for m in models["data"]] == ["zo-qwen"]
    finally:
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
    snapshot = os.path.join(env["HF_HUB_CACHE"], "models--Quorvane--Zo-Qwen3.5-9B-MLX-OptiQ-4bit-MTP", "snapshots",
                            repo.commit)
    assert out.startswith("De Durevo server: http://127.0.0.1:%d\nCommand:\n  %s --host 127.0.0.1 --port %d --mlx "
                          "--mlx-model-artifacts-dir %s --model-id zo-qwen\n" % (port, e["ZO_ENGINE_SERVER"], port, snapshot)), out
    # The server converted the checkpoint when it loaded it.
    assert os.path.isfile(os.path.join(snapshot, "model-manifest.json"))


def test_tui_help_is_printed_without_a_terminal(run):
    for args in (["tui", "--help"], ["tui", "x", "-h"]):
        r = run(*args)
        assert r.returncode == 0 and r.stderr == ""
        lines = r.stdout.split("\n")
        assert len(lines) == 15 and lines[-1] == ""
        assert lines[0] == "zo-engine tui — guided model downloader, server launcher, and chat."
        assert lines[13] == "Theme: ZO_TUI_THEME=light|mono · NO_COLOR disables color."
