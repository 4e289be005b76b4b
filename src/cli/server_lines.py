"""A server program started by the command-line tests: its listening line, and its stop."""
import os
import select
import signal
import subprocess
import time


def listening_line(proc, limit):
    """The server's listening line on standard error, within `limit` seconds; fails with what the
    program printed when it exits first or the time runs out."""
    seen, buf = [], b""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 1.0)
        if not ready:
            if proc.poll() is not None:
                break
            continue
        chunk = os.read(proc.stderr.fileno(), 65536)
        if not chunk:
            break
        buf += chunk
        *done, buf = buf.split(b"\n")
        for line in done:
            text = line.decode("utf-8", "replace")
            seen.append(text)
            if "preview listening on http://" in text:
                return text
    raise AssertionError("the server did not start:\n" + "\n".join(seen + [buf.decode("utf-8", "replace")]))


def stop_group(proc):
    """Ends the server's process group (SIGTERM, SIGKILL after a minute) and closes its pipes."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    for pipe in (proc.stdout, proc.stderr):
        if pipe is not None:
            pipe.close()
