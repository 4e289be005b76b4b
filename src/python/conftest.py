"""Fixtures of the Python module tests: a generated model pack and native sessions on it."""

import json
import os
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

# A host with the CPU runtime's processor features needs no override: the suite runs without
# one, whatever the shell that started it had set.
os.environ.pop("ZO_ALLOW_UNSUPPORTED_HOST", None)
os.environ.pop("ZO_HOST_CPUINFO", None)

from zo_engine import _zo_engine as zo  # noqa: E402


@pytest.fixture(scope="session")
def pack_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("zo-python") / "pack"
    tool = os.environ.get("ZO_MAKE_TEST_PACK")
    assert tool, "ZO_MAKE_TEST_PACK must name the make_test_pack program"
    subprocess.run([tool, "--out", str(out), "--layers", "1"], check=True)
    return str(out)


@pytest.fixture(scope="session")
def encoder_pack_dir(tmp_path_factory):
    """A generated embedding-encoder pack (no decode path)."""
    out = tmp_path_factory.mktemp("zo-python") / "encoder"
    subprocess.run([os.environ["ZO_MAKE_TEST_PACK"], "--out", str(out), "--family", "embeddinggemma", "--bits", "16",
                    "--layers", "1"], check=True, stdout=subprocess.DEVNULL)
    return str(out)


@pytest.fixture
def session(pack_dir):
    s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir)
    yield s
    s.close()


@pytest.fixture
def llama_session(tmp_path):
    """A llama.cpp command-line session whose program does not exist."""
    model = tmp_path / "model.gguf"
    model.write_bytes(b"")
    s = zo.Session("llama", llama_model_path=str(model), llama_cli_path=str(tmp_path / "no-such-llama-cli"))
    yield s
    s.close()


class FakeLlamaServer:
    """A llama-server stand-in on the loopback, served by a thread of this process (so a session
    call that waits on it holding the interpreter lock would never get its answer).

    POST /completion answers a streaming request with one server-sent event per word of `words`,
    then the stop event unless `truncate` is set; a plain request gets the words as one JSON
    completion. While `gate` is set the handler first signals `arrived` and waits for `release`;
    while `hold_events` is set it sends a stream's headers at once and its events after `release`."""

    def __init__(self):
        self.words = ["Hel", "lo", " there"]
        self.truncate = False
        self.gate = False
        self.hold_events = False
        self.raw_events = None  # when set: the data lines of every stream, sent as they are
        self.arrived = threading.Event()
        self.release = threading.Event()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.0"

            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", 0))) or b"{}")
                if server.gate:
                    server.arrived.set()
                    server.release.wait(60)
                self.send_response(200)
                if not body.get("stream"):
                    payload = json.dumps({"content": "".join(server.words), "stop": True, "stop_type": "eos"})
                    self.send_header("Content-Type", "application/json")
                    self.end_headers()
                    self.wfile.write(payload.encode())
                    return
                self.send_header("Content-Type", "text/event-stream")
                self.end_headers()
                if server.hold_events:
                    self.wfile.flush()
                    server.release.wait(60)
                events = [json.dumps({"content": word}).encode() for word in server.words]
                if not server.truncate:
                    events.append(json.dumps({"content": "", "stop": True, "stop_type": "eos"}).encode())
                if server.raw_events is not None:
                    events = server.raw_events
                try:
                    for event in events:
                        self.wfile.write(b"data: " + event + b"\n\n")
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client abandoned the stream

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_port}"
        # shutdown() waits for the serving loop's next poll: a short interval keeps each test's
        # teardown from waiting half a second.
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True)
        self.thread.start()

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def llama_server():
    server = FakeLlamaServer()
    yield server
    server.stop()


@pytest.fixture
def server_session(llama_server):
    """A session on the llama-server stand-in."""
    s = zo.Session("remote", llama_server_url=llama_server.url, delegated_http_read_timeout_secs=60)
    yield s
    s.close()
