"""A real chat model from the hub, as a user gets it running: `zo-engine download OWNER/NAME`,
then `zo-engine serve OWNER/NAME`, with no override variable and no --model-id, answers a chat
under the repository id.

The hub is a loopback stand-in serving the files of the real checkpoint that the tests'
set-up put in the hub cache (scripts/real-models.txt); the download, the hub cache and the
server's home are the test's own folders. The checkpoint missing fails the test under CI and
skips it elsewhere."""

import json
import os
import re
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from fake_hub import Repo, files_of_dir
from server_lines import listening_line, stop_group

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
REPO_ID = "HuggingFaceTB/SmolLM2-135M-Instruct"
# Bounds on a hung step, never on a measured time.
START_LIMIT = 300
REQUEST_LIMIT = 300


def under_ci():
    return os.environ.get("CI", "") not in ("", "0", "false")


def listed_commit(repo_id):
    with open(os.path.join(ROOT, "scripts", "real-models.txt"), encoding="utf-8") as f:
        for line in f:
            words = line.split()
            if len(words) == 2 and not line.startswith("#") and words[0] == repo_id:
                return words[1]
    raise AssertionError("%s is not listed in scripts/real-models.txt" % repo_id)


def user_hub_cache():
    """Where the set-up's download put the real checkpoints (the environment of the tests)."""
    for name, parts in (("HF_HUB_CACHE", ()), ("HF_HOME", ("hub",)), ("XDG_CACHE_HOME", ("huggingface", "hub"))):
        if os.environ.get(name):
            return os.path.join(os.environ[name], *parts)
    return os.path.join(os.path.expanduser("~"), ".cache", "huggingface", "hub")


@pytest.fixture(scope="module")
def checkpoint():
    commit = listed_commit(REPO_ID)
    snapshot = os.path.join(user_hub_cache(), "models--" + REPO_ID.replace("/", "--"), "snapshots", commit)
    if not os.path.isfile(os.path.join(snapshot, "config.json")):
        why = "%s at %s is not in the hub cache; run: bash scripts/setup.d/real-models.sh" % (REPO_ID, commit)
        if under_ci():
            pytest.fail(why)
        pytest.skip(why)
    return commit, snapshot


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]




def get_json(port, path):
    deadline = time.monotonic() + START_LIMIT
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=REQUEST_LIMIT) as r:
                return json.loads(r.read())
        except urllib.error.URLError as e:
            if not isinstance(e.reason, ConnectionRefusedError) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def post_json(port, path, body):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=json.dumps(body).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=REQUEST_LIMIT) as r:
        return json.loads(r.read())


def test_download_then_serve_by_repository_id_answers_a_chat(zo_engine, env, hub, tmp_path, checkpoint):
    commit, snapshot = checkpoint
    hub.add(REPO_ID, Repo(files_of_dir(snapshot), commit=commit))
    e = dict(env)
    e["ZO_ENGINE_SERVER"] = os.environ["ZO_ENGINE_SERVER_BIN"]
    assert "ZO_ALLOW_UNSUPPORTED_HOST" not in e

    r = subprocess.run([zo_engine, "download", REPO_ID], env=e, capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    served = os.path.join(e["HF_HUB_CACHE"], "models--HuggingFaceTB--SmolLM2-135M-Instruct", "snapshots", commit)
    assert r.stdout.startswith("De Durevo model: %s\nStatus: ready\nPath: %s\n" % (REPO_ID, served)), r.stdout

    port = free_port()
    proc = subprocess.Popen([zo_engine, "serve", REPO_ID, "--port", str(port)], env=e,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    try:
        line = listening_line(proc, START_LIMIT)
        assert re.search(r" model_id=%s " % re.escape(REPO_ID), line), line
        assert [m["id"] for m in get_json(port, "/v1/models")["data"]] == [REPO_ID]
        # This host's processor meets the runtime's needs, and its Linux sources answered: the
        # health report carries no probe failure of the macOS tools.
        health = get_json(port, "/health")
        assert "detection_error" not in json.dumps(health), health
        reply = post_json(port, "/v1/chat/completions", {
            "model": REPO_ID, "max_tokens": 8, "temperature": 0,
            "messages": [{"role": "user", "content": "What is the capital of France?"}]})
        assert reply["model"] == REPO_ID
        assert reply["choices"][0]["message"]["content"].strip(), reply
    finally:
        stop_group(proc)
