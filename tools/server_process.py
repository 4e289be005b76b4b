"""Starting and waiting for a zo-engine-server from the benchmark and soak scripts."""
import http.client
import json
import socket
import subprocess
import time


def free_port():
    """A loopback port nothing listens on at the moment of the call."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_ready(port, proc, limit, interval=0.2):
    """Whether the server process answers GET /health with 200 within limit seconds; false at
    once when the process has ended."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        try:
            c.request("GET", "/health")
            if c.getresponse().status == 200:
                return True
        except OSError:
            pass
        finally:
            c.close()
        time.sleep(interval)
    return False


def stop_server(proc):
    """Stops the server if it still runs, killing it when it does not end within 30 s of SIGTERM,
    so that no server outlives the script."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def sse_events(resp):
    """The (event name, data text) pairs of a server-sent event stream read from an HTTP
    response, up to its end or its "[DONE]" data line."""
    event = ""
    while True:
        line = resp.readline()
        if not line:
            return
        line = line.decode().rstrip("\r\n")
        if line.startswith("event:"):
            event = line[6:].strip()
        elif line.startswith("data:"):
            payload = line[5:].strip()
            if payload == "[DONE]":
                return
            yield event, payload
        elif line == "":
            event = ""


def proc_status(pid, key):
    """The text after "key:" on the process's /proc/PID/status line of that key (such as
    "1234 kB" for VmHWM), or None when it has no such line."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return line.split(":", 1)[1].strip()
    return None


def write_report(report, path):
    """Writes the figures as indented JSON to path, or prints them when no path is given."""
    text = json.dumps(report, indent=1)
    if path:
        with open(path, "w") as f:
            f.write(text + "\n")
    else:
        print(text)
