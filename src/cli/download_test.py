"""zo-engine download against a fake model hub: fresh downloads, resume, checksums, gated
repositories, the local-only and --dest roads, and the text, JSON and progress outputs."""

import hashlib
import json
import os
import re

from fake_hub import Repo

REPO = "owner/tiny-model"


def tiny_files():
    weights = bytes(range(256)) * 4096  # 1 MiB, several read chunks
    index = {"metadata": {}, "weight_map": {"a": "model.safetensors"}}
    return {
        "config.json": b'{"model_type": "qwen3"}',
        "model.safetensors": weights,
        "model.safetensors.index.json": json.dumps(index).encode(),
        "tokenizer/tokenizer.json": b"{}",
    }


def summary_of(result):
    lines = result.stdout.strip().splitlines()
    return json.loads("\n".join(lines)) if lines and lines[0] == "{" else json.loads(lines[-1])


def assert_snapshot(summary, repo, cache):
    assert summary["schema_version"] == "zo.download_model.v1"
    assert summary["status"] == "ready", summary
    assert summary["errors"] == []
    dest = summary["dest"]
    assert dest == os.path.join(cache, "models--owner--tiny-model", "snapshots", repo.commit)
    for path, data in repo.files.items():
        full = os.path.join(dest, path)
        assert os.path.islink(full), path
        with open(full, "rb") as f:
            assert f.read() == data, path
    with open(os.path.join(cache, "models--owner--tiny-model", "refs", "main")) as f:
        assert f.read() == repo.commit
    blobs = os.listdir(os.path.join(cache, "models--owner--tiny-model", "blobs"))
    assert not [b for b in blobs if b.endswith(".incomplete")]
    assert hashlib.sha256(repo.files["model.safetensors"]).hexdigest() in blobs


def test_fresh_download_json(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    r = run("download", REPO, "--json")
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert r.stdout.startswith("{\n  ")  # pretty, keys sorted
    assert list(summary) == sorted(summary)
    assert summary["input"] == REPO and summary["repo_id"] == REPO and summary["commit"] == repo.commit
    assert summary["manifest_present"] is False and summary["config_present"] is True
    assert_snapshot(summary, repo, env["HF_HUB_CACHE"])
    # The listing came in pages.
    assert len(hub.requests_for("/tree/")) >= 3


def test_progress_json_stream_and_text_report(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    r = run("download", REPO, "--progress-json")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    events = [json.loads(line) for line in lines[:-1]]
    assert events and all(e["event"] == "progress" for e in events)
    assert all(line == json.dumps(json.loads(line), sort_keys=True, separators=(",", ":")) for line in lines)
    assert {"resolve", "download", "file_done", "done"} <= {e["phase"] for e in events}
    last_file = [e for e in events if e["phase"] == "file_done"][-1]
    assert last_file["files_done"] == last_file["files_total"] == len(repo.files)
    assert last_file["bytes"] == last_file["total_bytes"] == sum(len(d) for d in repo.files.values())
    summary = json.loads(lines[-1])
    assert_snapshot(summary, repo, env["HF_HUB_CACHE"])

    # Cached now: the plain text report.
    r = run("download", REPO)
    assert r.returncode == 0, r.stderr
    dest = summary["dest"]
    assert r.stdout == (
        "De Durevo model: %s\nStatus: ready\nPath: %s\nNext:\n  zo-engine serve %s\n" % (REPO, dest, dest))


def test_resume_after_the_server_drops_mid_file(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    repo.drop_once.add("model.safetensors")
    repo.drop_once.add("config.json")
    r = run("download", REPO, "--json")
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout), repo, env["HF_HUB_CACHE"])
    half = len(repo.files["model.safetensors"]) // 2
    ranges = [req[2].get("Range") for req in hub.requests_for("/cdn/owner/tiny-model/model.safetensors")]
    assert ranges == [None, "bytes=%d-" % half]


def test_resume_after_a_chunked_answer_breaks_off(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    repo.chunked_drop_once.add("model.safetensors")
    r = run("download", REPO, "--json")
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout), repo, env["HF_HUB_CACHE"])
    half = len(repo.files["model.safetensors"]) // 2
    ranges = [req[2].get("Range") for req in hub.requests_for("/cdn/owner/tiny-model/model.safetensors")]
    assert ranges == [None, "bytes=%d-" % half]


def test_resume_of_a_partial_file_left_by_an_earlier_run(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    weights = repo.files["model.safetensors"]
    blobs = os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "blobs")
    os.makedirs(blobs)
    with open(os.path.join(blobs, hashlib.sha256(weights).hexdigest() + ".incomplete"), "wb") as f:
        f.write(weights[:1000])
    r = run("download", REPO, "--json")
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout), repo, env["HF_HUB_CACHE"])
    ranges = [req[2].get("Range") for req in hub.requests_for("/cdn/owner/tiny-model/model.safetensors")]
    assert ranges == ["bytes=1000-"]


def test_a_partial_file_the_hub_will_not_extend_is_fetched_again(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    repo.bad_range.add("model.safetensors")
    weights = repo.files["model.safetensors"]
    blobs = os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "blobs")
    os.makedirs(blobs)
    with open(os.path.join(blobs, hashlib.sha256(weights).hexdigest() + ".incomplete"), "wb") as f:
        f.write(weights[:1000])
    r = run("download", REPO, "--json")
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout), repo, env["HF_HUB_CACHE"])
    ranges = [req[2].get("Range") for req in hub.requests_for("/cdn/owner/tiny-model/model.safetensors")]
    assert ranges == ["bytes=1000-", None]


def test_checksum_mismatch_is_refused(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    repo.corrupt.add("model.safetensors")
    r = run("download", REPO, "--json")
    assert r.returncode == 1
    summary = json.loads(r.stdout)
    assert summary["status"] == "download_failed" and summary["dest"] is None
    sha = hashlib.sha256(repo.files["model.safetensors"]).hexdigest()
    assert summary["errors"] == [
        "checksum mismatch for model.safetensors: expected sha256 %s, got %s"
        % (sha, hashlib.sha256(bytes(b ^ 0xFF for b in repo.files["model.safetensors"])).hexdigest())]
    blobs = os.listdir(os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "blobs"))
    assert sha not in blobs and sha + ".incomplete" not in blobs
    snap = os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "snapshots", repo.commit)
    assert not os.path.lexists(os.path.join(snap, "model.safetensors"))
    # Text mode: the error goes to standard error, the exit status is the helper's.
    r = run("download", REPO)
    assert r.returncode == 1
    assert r.stdout == "De Durevo model: %s\nStatus: download_failed\n" % REPO
    assert "Error: checksum mismatch for model.safetensors" in r.stderr


def test_gated_repository_needs_a_token_that_stays_on_the_hub(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files(), token="secret-token"))
    r = run("download", REPO, "--json")
    assert r.returncode == 1
    summary = json.loads(r.stdout)
    assert summary["status"] == "download_failed"
    assert summary["errors"] == [
        "owner/tiny-model is a gated repository; accept its terms on the hub and set HF_TOKEN to a token with access"]
    r = run("download", REPO, "--json", extra_env={"HF_TOKEN": "secret-token"})
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout), repo, env["HF_HUB_CACHE"])
    # The token goes to the hub, never to the storage host a large file redirects to.
    resolved = hub.requests_for("/resolve/")
    assert resolved and all(req[2].get("Authorization") == "Bearer secret-token" for req in resolved[-3:])
    cdn = hub.requests_for("/cdn/")
    assert cdn and all("Authorization" not in req[2] for req in cdn)


def test_local_only_with_and_without_a_cached_snapshot(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    r = run("download", REPO, "--local-only", "--json")
    assert r.returncode == 1
    summary = json.loads(r.stdout)
    assert summary["status"] == "not_cached" and summary["dest"] is None
    assert summary["errors"][0].startswith("no complete cached snapshot of owner/tiny-model in ")
    assert hub.requests == []
    assert run("download", REPO, "--json").returncode == 0
    before = len(hub.requests)
    r = run("download", REPO, "--local-only", "--json")
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout), repo, env["HF_HUB_CACHE"])
    assert len(hub.requests) == before


def test_dest_copies_the_snapshot(run, hub, env, tmp_path):
    repo = hub.add(REPO, Repo(tiny_files()))
    dest = tmp_path / "copy"
    r = run("download", REPO, "--dest", str(dest), "--json")
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert summary["status"] == "ready" and summary["dest"] == str(dest)
    for path, data in repo.files.items():
        assert not os.path.islink(dest / path)
        assert (dest / path).read_bytes() == data
    # The hub cache holds the snapshot as well.
    assert os.path.isdir(os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "snapshots", repo.commit))


def test_dest_copy_of_a_newer_revision_replaces_same_sized_files(run, hub, env, tmp_path):
    dest = tmp_path / "copy"
    files = tiny_files()
    hub.add(REPO, Repo(files, commit="1" * 40))
    assert run("download", REPO, "--dest", str(dest), "--json").returncode == 0
    # The next revision changes the weights but not their size.
    newer = dict(files, **{"model.safetensors": bytes(reversed(files["model.safetensors"]))})
    hub.add(REPO, Repo(newer, commit="2" * 40))
    r = run("download", REPO, "--dest", str(dest), "--json")
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["commit"] == "2" * 40
    for path, data in newer.items():
        assert (dest / path).read_bytes() == data, path


def test_profile_alias_passes_its_pinned_revision(run, hub, env):
    repo_id = "Quorvane/Zo-Qwen3.6-27B-MLX-ZoQ-4bit-MTP"
    hub.add(repo_id, Repo(tiny_files()))
    r = run("download", "qwen3.6-27b:zoq-4bit", "--json")
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert summary["alias"] == "zo-qwen3.6-27b-zoq-4bit"
    assert summary["certification"] == "candidate"
    assert "preset" not in summary
    pinned = summary["revision"]
    assert len(pinned) == 40 and summary["commit"] == pinned
    assert summary["dest"].endswith("/snapshots/" + pinned)
    assert hub.requests_for("/revision/" + pinned)


def test_missing_repository_and_unreachable_hub(run, hub):
    r = run("download", "owner/missing", "--json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["errors"] == ["owner/missing was not found on the hub (revision main)"]
    hub.add(REPO, Repo(tiny_files())).missing.add("config.json")
    r = run("download", REPO, "--json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["errors"] == ["config.json of owner/tiny-model was not found on the hub"]
    r = run("download", "owner/missing", "--json", extra_env={"HF_ENDPOINT": "http://127.0.0.1:9"})
    assert r.returncode == 1
    assert json.loads(r.stdout)["errors"][0].startswith("cannot reach http://127.0.0.1:9")


def test_hub_server_errors_are_retried_and_then_fall_back_to_the_cache(run, hub, env):
    repo = hub.add(REPO, Repo(tiny_files()))
    hub.api_errors = [503, 502]
    r = run("download", REPO, "--json")
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout), repo, env["HF_HUB_CACHE"])
    # A hub that keeps failing: the complete cached snapshot is used.
    hub.api_errors = [503] * 3
    r = run("download", REPO, "--json")
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert summary["source"] == "cache" and summary["status"] == "ready"
    assert summary["warnings"] == ["the hub answered HTTP 503 for revision main of owner/tiny-model"]
    # Nothing cached: the failure says what the hub answered.
    hub.api_errors = [500] * 3
    r = run("download", "owner/other", "--json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["errors"] == ["the hub answered HTTP 500 for revision main of owner/other"]


def test_local_directory_target_skips_the_hub(run, hub, test_pack):
    r = run("download", test_pack, "--json")
    assert r.returncode == 0, r.stderr
    summary = json.loads(r.stdout)
    assert summary["dest"] == test_pack and summary["status"] == "ready" and summary["manifest_present"] is True
    assert hub.requests == []


def test_unsafe_file_names_from_the_hub_are_refused(run, hub, env):
    files = tiny_files()
    files["../escape.txt"] = b"x"
    hub.add(REPO, Repo(files))
    r = run("download", REPO, "--json")
    assert r.returncode == 1
    assert json.loads(r.stdout)["errors"] == ["refusing unsafe file name in owner/tiny-model: '../escape.txt'"]
    assert not os.path.exists(os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "escape.txt"))


def test_helper_progress_bar_on_standard_error(hub, env, tmp_path):
    import subprocess
    import sys
    hub.add(REPO, Repo(tiny_files()))
    helper = os.path.join(os.path.dirname(os.environ["ZO_ENGINE_BIN"]), "zo-engine-download-model.py")
    r = subprocess.run([sys.executable, helper, REPO, "--json", "--progress-bar"], env=env, capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    bars = r.stderr.splitlines()
    assert len(bars) == len(tiny_files()) + 1 and all(b.startswith("[") for b in bars)
    assert bars[-1].startswith("[" + "#" * 30 + "] 100% 1.0 MiB / 1.0 MiB")
    assert json.loads(r.stdout)["status"] == "ready"


def test_helper_progress_bar_fits_a_narrow_terminal(hub, env):
    # On a terminal, each redraw of the bar stays within one row of the terminal's width, so
    # that the next carriage return overwrites it instead of leaving a wrapped row behind.
    import fcntl
    import pty
    import struct
    import subprocess
    import sys
    import termios
    files = tiny_files()
    files["weights/" + "a-long-shard-name-" * 4 + ".safetensors"] = b"x" * 1000
    hub.add(REPO, Repo(files))
    helper = os.path.join(os.path.dirname(os.environ["ZO_ENGINE_BIN"]), "zo-engine-download-model.py")
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 10, 40, 0, 0))
    r = subprocess.run([sys.executable, helper, REPO, "--json", "--progress-bar"], env=env, stdout=subprocess.PIPE,
                       stderr=slave, timeout=120)
    os.close(slave)
    drawn = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        drawn += chunk
    os.close(master)
    assert r.returncode == 0
    draws = [d for d in drawn.decode().replace("\r\n", "\n").split("\r\x1b[K") if d]
    assert len(draws) >= len(files), drawn
    assert all(len(d.rstrip("\n")) <= 39 for d in draws), draws
    assert draws[-1].startswith("[" + "#" * 30 + "] 100%")


def test_progress_stream_stops_at_a_line_that_is_not_utf8(run, tmp_path):
    # A helper that goes on writing after such a line is still drained, so it can end; what was
    # read before that line (one progress event) is all the command sees.
    helper = tmp_path / "helper.py"
    helper.write_text(
        "import json, sys\n"
        "out = sys.stdout.buffer\n"
        "out.write(json.dumps({'event': 'progress', 'phase': 'resolve'}).encode() + b'\\n')\n"
        "out.write(b'\\xff\\xfe not text\\n')\n"
        "out.write((json.dumps({'event': 'progress', 'phase': 'download'}) + '\\n').encode() * 20000)\n"
        "out.write(json.dumps({'schema_version': 'zo.download_model.v1', 'status': 'ready'}).encode() + b'\\n')\n")
    r = run("download", "owner/repo", "--progress-json", extra_env={"ZO_ENGINE_DOWNLOAD_HELPER": str(helper)},
            timeout=60)
    assert r.returncode == 2
    assert r.stderr == "download progress terminal has an invalid schema_version\n"
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    assert lines[0] == {"event": "progress", "phase": "resolve"}
    assert len(lines) == 2 and lines[1]["status"] == "download_failed" and lines[1]["input"] == "owner/repo"


def test_dest_inside_the_model_directory_is_refused(run, tmp_path):
    model = tmp_path / "model"
    model.mkdir()
    (model / "config.json").write_text("{}")
    (model / "model.safetensors").write_bytes(b"\0" * 64)
    r = run("download", str(model), "--dest", str(model / "copy"), "--json")
    assert r.returncode == 1
    summary = json.loads(r.stdout)
    assert summary["status"] == "download_failed" and summary["dest"] is None
    assert summary["errors"] == ["--dest %s lies inside the model directory %s" % (model / "copy", model)]
    assert sorted(os.listdir(model)) == ["config.json", "model.safetensors"]


def test_a_file_another_download_holds_is_waited_for_not_fetched_twice(hub, env):
    import fcntl
    import subprocess
    import sys
    repo = hub.add(REPO, Repo(tiny_files()))
    weights = repo.files["model.safetensors"]
    sha = hashlib.sha256(weights).hexdigest()
    folder = os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model")
    os.makedirs(os.path.join(env["HF_HUB_CACHE"], ".locks", "models--owner--tiny-model"))
    os.makedirs(os.path.join(folder, "blobs"))
    helper = os.path.join(os.path.dirname(os.environ["ZO_ENGINE_BIN"]), "zo-engine-download-model.py")
    with open(os.path.join(env["HF_HUB_CACHE"], ".locks", "models--owner--tiny-model", sha + ".lock"), "a") as lock:
        # Another download is fetching the weights.
        fcntl.flock(lock, fcntl.LOCK_EX)
        p = subprocess.Popen([sys.executable, helper, REPO, "--json", "--progress-json"], env=env,
                             stdout=subprocess.PIPE, text=True)
        waited = None
        for line in p.stdout:
            event = json.loads(line)
            if event.get("phase") == "wait":
                waited = event["file"]
                break
        assert waited == "model.safetensors"
        # ... and puts them in place before it lets go.
        with open(os.path.join(folder, "blobs", sha), "wb") as f:
            f.write(weights)
    rest = p.stdout.read()
    assert p.wait(timeout=60) == 0
    assert json.loads(rest.splitlines()[-1])["status"] == "ready"
    assert hub.requests_for("/cdn/owner/tiny-model/model.safetensors") == []


def test_a_cache_write_that_fails_is_reported_at_once_and_resumed_later(hub, env):
    # A file-size limit in the helper stands in for a full disk: the failed write of the partial
    # file is a file-system error naming that file, not a dropped connection retried six times,
    # and the bytes written stay for the next run to resume from.
    import resource
    import subprocess
    import sys
    repo = hub.add(REPO, Repo(tiny_files()))
    weights = repo.files["model.safetensors"]
    partial = os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "blobs",
                           hashlib.sha256(weights).hexdigest() + ".incomplete")
    helper = os.path.join(os.path.dirname(os.environ["ZO_ENGINE_BIN"]), "zo-engine-download-model.py")
    limit = 65536

    def small_files():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))

    r = subprocess.run([sys.executable, helper, REPO, "--json"], env=env, capture_output=True, text=True,
                       preexec_fn=small_files, timeout=60)
    assert r.returncode == 1, r.stderr
    summary = json.loads(r.stdout.splitlines()[-1])
    assert summary["status"] == "download_failed" and summary["dest"] is None
    assert summary["errors"] == ["file system error: [Errno 27] File too large: '%s'" % partial]
    assert len(hub.requests_for("/cdn/owner/tiny-model/model.safetensors")) == 1
    assert os.path.getsize(partial) == limit
    snap = os.path.join(env["HF_HUB_CACHE"], "models--owner--tiny-model", "snapshots", repo.commit)
    assert not os.path.lexists(os.path.join(snap, "model.safetensors"))

    r = subprocess.run([sys.executable, helper, REPO, "--json"], env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert_snapshot(json.loads(r.stdout.splitlines()[-1]), repo, env["HF_HUB_CACHE"])
    ranges = [req[2].get("Range") for req in hub.requests_for("/cdn/owner/tiny-model/model.safetensors")]
    assert ranges == [None, "bytes=%d-" % limit]


def _helper_module():
    import importlib.util
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "download_model.py")
    spec = importlib.util.spec_from_file_location("download_model_under_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_a_file_that_trickles_in_is_given_up_at_its_deadline_and_resumed_later(hub, tmp_path, monkeypatch, capsys):
    # A byte every 20 ms never trips the read timeout; the file's deadline (here 1 s plus 1 s per
    # 10 MiB it needs) ends the download, reports what arrived and keeps it for the next run.
    repo = hub.add(REPO, Repo(tiny_files()))
    weights = repo.files["model.safetensors"]
    repo.trickle["model.safetensors"] = 0.02
    helper = _helper_module()
    helper.DEADLINE_BASE_SECS = 1.0
    helper.MIN_RATE_BYTES_PER_SEC = 10 << 20
    cache = tmp_path / "hub-cache"
    monkeypatch.setenv("HF_HUB_CACHE", str(cache))
    monkeypatch.setenv("HF_ENDPOINT", hub.url)
    monkeypatch.delenv("HF_TOKEN", raising=False)
    assert helper.main([REPO, "--json"]) == 1
    summary = json.loads(capsys.readouterr().out.splitlines()[-1])
    assert summary["status"] == "download_failed" and summary["dest"] is None
    [error] = summary["errors"]
    allowed = 1.0 + len(weights) / (10 << 20)
    m = re.fullmatch(r"download of model\.safetensors passed its deadline of (\d+) s with (\d+) of (\d+) bytes "
                     r"received \(a file is allowed 1 s plus 1 s per 10240 KiB it still needs\); run the download "
                     r"again to resume it", error)
    assert m, error
    assert int(m.group(1)) == round(allowed) and int(m.group(3)) == len(weights)
    partial = cache / "models--owner--tiny-model" / "blobs" / (hashlib.sha256(weights).hexdigest() + ".incomplete")
    received = int(m.group(2))
    assert 0 < received < len(weights) and partial.stat().st_size == received

    # The next run resumes from those bytes at full speed.
    del repo.trickle["model.safetensors"]
    helper.DEADLINE_BASE_SECS = 300
    assert helper.main([REPO, "--json"]) == 0
    assert_snapshot(json.loads(capsys.readouterr().out.splitlines()[-1]), repo, str(cache))
    ranges = [req[2].get("Range") for req in hub.requests_for("/cdn/owner/tiny-model/model.safetensors")]
    assert ranges == [None, "bytes=%d-" % received]


def test_token_goes_only_to_the_hubs_scheme_and_host():
    import urllib.request
    helper = _helper_module()
    hub = helper.Hub("https://hub.example", "secret-token")
    sent = []

    class Recorder:
        def open(self, req, timeout=None):
            sent.append((req.full_url, req.get_header("Authorization")))

    hub.opener = Recorder()
    for url in ["https://hub.example/api/x", "http://hub.example/api/x", "https://hub.example:8443/api/x",
                "https://cdn.example/api/x"]:
        hub.request(url)
    assert sent == [("https://hub.example/api/x", "Bearer secret-token"), ("http://hub.example/api/x", None),
                    ("https://hub.example:8443/api/x", None), ("https://cdn.example/api/x", None)]

    # A redirect keeps the token only while scheme and host stay the same.
    handler = helper._SameHostAuthRedirect()
    for target, kept in [("https://hub.example/other", True), ("http://hub.example/other", False),
                         ("https://cdn.example/blob", False)]:
        req = urllib.request.Request("https://hub.example/resolve/x")
        req.add_header("Authorization", "Bearer secret-token")
        new = handler.redirect_request(req, None, 302, "Found", {}, target)
        assert (new.get_header("Authorization") is not None) == kept, target

    # A next-page link to plain http is not followed.
    assert helper.next_link('<https://hub.example/api/p2>; rel="next"', "https://hub.example") == \
        "https://hub.example/api/p2"
    assert helper.next_link('<http://hub.example/api/p2>; rel="next"', "https://hub.example") is None
