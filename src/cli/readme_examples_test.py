"""The README's examples, run as written.

Every fenced `sh` and `python` block of README.md runs, in the README's order, against a
zo-engine-server on a generated model pack, served under the id the examples name:

- a `sh` block runs with bash -e -o pipefail in a working folder that links the checkout's
  folders (`build` is the build tree under test), with `curl` failing on an HTTP error status;
- a `python` block runs with the tests' Python environment, which holds the official clients;
- a block whose first line is RUNS_UNTIL_STOPPED starts a server: it must come up (its listening
  line and /health), then it is stopped;
- a block whose first line is NOT_RUN is left out, visibly: those need a download or the whole
  set-up and build.

The examples' fixed places are mapped onto the test's own: the port 31418 onto the test
server's (a fresh one for a block that starts a server), the gRPC address 127.0.0.1:50051 onto the
test server's, /tmp/ onto a temporary folder and ~/.cache/zo-engine/python-env onto the
environment the tests use. A missing client fails the test under CI and skips it elsewhere."""

import os
import re
import shutil
import socket
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from server_lines import listening_line, stop_group

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
README = os.path.join(ROOT, "README.md")
NOT_RUN = "# not run by the README test:"
RUNS_UNTIL_STOPPED = "# runs until Ctrl-C"
MODEL_ID = "HuggingFaceTB/SmolLM2-360M-Instruct"
CLIENT_MODULES = ("openai", "anthropic", "ollama", "grpc", "grpc_tools.protoc")
# Bounds on a hung example, never on a measured time.
BLOCK_LIMIT = 600
START_LIMIT = 300


def readme_blocks():
    """(line, language, text) of every fenced sh and python block, in order."""
    blocks = []
    lines = open(README, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w+)\s*$", lines[i])
        if not m:
            i += 1
            continue
        start, language = i + 1, m.group(1)
        j = i + 1
        while j < len(lines) and lines[j] != "```":
            j += 1
        assert j < len(lines), "README.md: the block opened on line %d is not closed" % start
        if language in ("sh", "python"):
            blocks.append((start, language, "\n".join(lines[i + 1:j]) + "\n"))
        i = j + 1
    return blocks


BLOCKS = readme_blocks()


def under_ci():
    ci = os.environ.get("CI", "")
    return ci not in ("", "0", "false")


def missing(why):
    if under_ci():
        pytest.fail(why)
    pytest.skip(why)


def python_env():
    d = os.environ.get("ZO_PYTHON_ENV")
    if not d:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        d = os.path.join(cache, "zo-engine", "python-env")
    return d


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def clean_env(extra_path):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZO_ENGINE_", "HF_"))
           and k not in ("RUST_LOG", "XDG_CACHE_HOME", "ZO_ALLOW_UNSUPPORTED_HOST", "ZO_HOST_CPUINFO")}
    env["PATH"] = extra_path + os.pathsep + env.get("PATH", "")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def wait_listening(proc, limit):
    """The port of the server's listening line; fails when the server exits first."""
    return int(re.search(r"listening on http://[^ ]*:(\d+)", listening_line(proc, limit)).group(1))


def stop(proc):
    stop_group(proc)


def health(port, limit=START_LIMIT):
    """Waits for /health to answer 200: the listening line may come before the socket accepts."""
    deadline = time.monotonic() + limit
    while True:
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=60) as r:
                assert r.status == 200
                return
        except urllib.error.URLError as e:
            if not isinstance(e.reason, ConnectionRefusedError) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    server_bin = os.environ.get("ZO_ENGINE_SERVER_BIN")
    make_pack = os.environ.get("ZO_MAKE_TEST_PACK")
    assert server_bin and make_pack, "ZO_ENGINE_SERVER_BIN and ZO_MAKE_TEST_PACK are set by CTest"
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(server_bin))))
    work = tmp_path_factory.mktemp("readme")
    for name in ("src", "scripts", "bench", "tools", "fuzz", "cmake"):
        os.symlink(os.path.join(ROOT, name), work / name)
    os.symlink(build, work / "build")
    tmp = work / "tmp"
    os.makedirs(tmp)
    shims = work / "shims"
    os.makedirs(shims)
    real_curl = shutil.which("curl")
    assert real_curl, "curl is not installed (scripts/packages.d lists it)"
    with open(shims / "curl", "w") as f:
        f.write('#!/bin/sh\nexec %s --fail-with-body "$@"\n' % real_curl)
    os.chmod(shims / "curl", 0o755)
    env = clean_env(str(shims))

    pack = work / "served-pack"
    subprocess.run([make_pack, "--out", str(pack), "--family", "qwen3"], check=True, capture_output=True)
    port, grpc_port = free_port(), free_port()
    server = subprocess.Popen(
        [server_bin, "--mlx-model-artifacts-dir", str(pack), "--model-id", MODEL_ID, "--port", str(port),
         "--grpc-bind-address", "127.0.0.1:%d" % grpc_port],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, start_new_session=True, cwd=work)
    try:
        wait_listening(server, START_LIMIT)
        health(port)
        yield {"work": work, "tmp": tmp, "env": env, "port": port, "grpc_port": grpc_port}
    finally:
        stop(server)


def mapped(text, setup, port):
    text = text.replace("127.0.0.1:50051", "127.0.0.1:%d" % setup["grpc_port"])
    text = text.replace("31418", str(port))
    text = text.replace("/tmp/", str(setup["tmp"]) + "/")
    text = text.replace("~/.cache/zo-engine/python-env", python_env())
    return text


def test_the_readme_shows_each_api_and_leaves_few_examples_out():
    texts = [text for _, _, text in BLOCKS]
    python = [text for _, language, text in BLOCKS if language == "python"]
    for client in ("from openai import", "import anthropic", "import ollama", "import grpc"):
        assert any(client in t for t in python), "no python example runs " + client
    assert any("/v1/generate" in t for t in texts)
    left_out = [(line, text.split("\n")[0]) for line, _, text in BLOCKS if text.startswith(NOT_RUN)]
    # The few that need the set-up, a build or a download; each says why on its first line.
    assert len(left_out) <= 4, left_out
    for line, first in left_out:
        assert len(first) > len(NOT_RUN) + 5, "README.md line %d: say why the block is not run" % line


@pytest.mark.parametrize("line,language,text", BLOCKS, ids=["line-%d" % b[0] for b in BLOCKS])
def test_readme_example(setup, line, language, text):
    if text.startswith(NOT_RUN):
        pytest.skip("README.md line %d: %s" % (line, text.split("\n")[0][len(NOT_RUN):].strip()))
    work, env = setup["work"], setup["env"]
    if language == "python" or "python-env" in text:
        interpreter = os.path.join(python_env(), "bin", "python")
        if not os.path.exists(interpreter):
            missing("the tests' Python environment is missing (%s): run bash scripts/setup.d/python-env.sh"
                    % interpreter)
        for module in CLIENT_MODULES:
            if re.search(r"\b%s\b" % re.escape(module.split(".")[0]), text):
                r = subprocess.run([interpreter, "-c", "import " + module], capture_output=True, text=True)
                if r.returncode != 0:
                    missing("the Python module %s does not import in %s: run bash scripts/setup.d/python-env.sh"
                            % (module, python_env()))
    if text.startswith(RUNS_UNTIL_STOPPED):
        port = free_port()
        proc = subprocess.Popen(["bash", "-c", mapped(text, setup, port)], cwd=work, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                start_new_session=True)
        try:
            listening = wait_listening(proc, START_LIMIT)
            assert listening == port, "README.md line %d: the server listens on %d, not on the port the block names" % (
                line, listening)
            health(port)
        finally:
            stop(proc)
        return
    if language == "python":
        script = work / ("readme_line_%d.py" % line)
        script.write_text(mapped(text, setup, setup["port"]))
        argv = [os.path.join(python_env(), "bin", "python"), str(script)]
    else:
        argv = ["bash", "-e", "-o", "pipefail", "-c", mapped(text, setup, setup["port"])]
    r = subprocess.run(argv, cwd=work, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                       timeout=BLOCK_LIMIT)
    assert r.returncode == 0, "README.md line %d failed (exit %d):\n%s\n%s" % (line, r.returncode, r.stdout[-4000:],
                                                                              r.stderr[-4000:])
    # A client example prints what the server answered.
    if language == "python":
        assert r.stdout.strip(), "README.md line %d printed nothing" % line
