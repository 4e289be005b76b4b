"""Threads, the interpreter lock, reference leaks, Ctrl+C and interpreter exit."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import tracemalloc

import pytest

from zo_engine import _zo_engine as zo

PROMPT = [3, 70, 200, 9, 41]


def test_threads_generating_on_one_session(session):
    """Every thread gets its results; a call that meets another thread's call on the same object
    fails at once with "Already borrowed" (it never waits), and the engine work runs without the
    interpreter lock, so the threads really overlap."""
    expected = session.generate(PROMPT, max_output_tokens=8, ignore_eos=True)["output_tokens"]
    results, errors, conflicts = [], [], []
    lock = threading.Lock()

    def worker():
        done = 0
        while done < 10:
            try:
                r = session.generate(PROMPT, max_output_tokens=8, ignore_eos=True)
            except RuntimeError as e:
                if str(e) != "Already borrowed":
                    errors.append(e)
                    return
                with lock:
                    conflicts.append(1)
                continue
            except Exception as e:  # noqa: BLE001
                errors.append(e)
                return
            with lock:
                results.append(r)
            done += 1

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not errors
    assert len(results) == 40
    assert all(r["output_tokens"] == expected for r in results)
    ids = [r["request_id"] for r in results]
    assert len(set(ids)) == 40
    assert conflicts, "no call overlapped another: the engine work held the interpreter lock"


def test_threads_on_separate_sessions_and_shared_readers(pack_dir):
    sessions = [zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir) for _ in range(3)]
    outputs = [[] for _ in sessions]

    def run(i):
        for _ in range(5):
            outputs[i].append(sessions[i].generate(PROMPT, max_output_tokens=6, ignore_eos=True)["output_tokens"])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    # Readers of one object share it: many threads read an idle session at once.
    idle = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir)
    idle.generate(PROMPT, max_output_tokens=1)
    reads = []

    def read():
        for _ in range(200):
            reads.append((idle.closed, idle.snapshot(1)["state"], idle.runtime()["selected_backend"]))

    readers = [threading.Thread(target=read) for _ in range(3)]
    for t in readers:
        t.start()
    for t in threads + readers:
        t.join(timeout=120)
    assert reads == [(False, "finished", "mlx")] * 600
    idle.close()
    flat = [o for out in outputs for o in out]
    assert len(flat) == 15 and all(o == flat[0] for o in flat)
    for s in sessions:
        s.close()


def test_threads_embedding_on_one_session(encoder_pack_dir):
    """Embedding calls share the object: several threads embed on one session at once, with
    readers beside them, and none is refused; each call gets the vector a call on its own gets."""
    s = zo.Session("encoder", mlx=True, mlx_model_artifacts_dir=encoder_pack_dir)
    inputs = [[(7 * i + j) % 250 + 1 for j in range(1 + i % 9)] for i in range(12)]
    single = [s.embed(ids) for ids in inputs]
    flat = s.embed_batch_flat_bytes(inputs)
    errors, mismatches = [], []

    def embedder(k):
        try:
            for n in range(60):
                i = (n + k) % len(inputs)
                if n % 5 == 0:
                    if s.embed_batch_flat_bytes(inputs) != flat:
                        mismatches.append("flat")
                elif s.embed(inputs[i]) != single[i]:
                    mismatches.append(i)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    def reader():
        try:
            for _ in range(300):
                assert s.closed is False and s.runtime()["selected_backend"] == "mlx"
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=embedder, args=(k,)) for k in range(4)]
    threads += [threading.Thread(target=reader) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not errors and not mismatches
    s.close()


def test_reader_meeting_an_exclusive_call_fails_at_once(session):
    """Reads made while another thread's generate holds the object fail at once. The generate is
    short and tried again (at most ten times) until three reads have met it: the reads need it
    only for a few milliseconds, and waiting out a long one would cost seconds."""
    seen = []
    for _ in range(10):
        started = threading.Event()

        def long_generate():
            started.set()
            session.generate(PROMPT, max_output_tokens=400, ignore_eos=True)

        t = threading.Thread(target=long_generate)
        t.start()
        started.wait()
        while t.is_alive() and len(seen) < 3:
            for read in (lambda: session.snapshot(1), session.runtime, lambda: session.model_id):
                try:
                    read()
                except RuntimeError as e:
                    seen.append(str(e))
        t.join(timeout=120)
        if len(seen) >= 3:
            break
    assert seen and set(seen) == {"Already mutably borrowed"}


def test_two_sessions_generate_at_once(pack_dir):
    """A generate on a second session completes while a first session's generate is still inside
    its engine call (seen by the first object being busy before and after): the engine work runs
    without the interpreter lock. The first generate is short and run again (at most ten times)
    until the second has fitted inside one: the overlap takes milliseconds, and waiting out one
    long generate would cost seconds."""
    first = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir)
    second = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir)
    expected = second.generate(PROMPT, max_output_tokens=4, ignore_eos=True)["output_tokens"]

    def busy():
        try:
            first.runtime()
        except RuntimeError as e:
            assert str(e) == "Already mutably borrowed"
            return True
        return False

    overlapped = 0
    for _ in range(10):
        worker = threading.Thread(target=lambda: first.generate(PROMPT, max_output_tokens=1500, ignore_eos=True))
        worker.start()
        while worker.is_alive() and not overlapped:
            if not busy():
                continue
            out = second.generate(PROMPT, max_output_tokens=4, ignore_eos=True)["output_tokens"]
            assert out == expected
            if busy():
                overlapped += 1
        worker.join(timeout=300)
        if overlapped:
            break
    assert overlapped, "the second session never ran during the first session's generate"
    first.close()
    second.close()


def test_no_reference_leaks_over_many_generates(session):
    for _ in range(20):
        session.generate(PROMPT, max_output_tokens=2)
    gc.collect()
    objects_before = len(gc.get_objects())
    tracemalloc.start()
    snap_before = tracemalloc.take_snapshot()
    for _ in range(1000):
        r = session.generate(PROMPT, max_output_tokens=2)
        assert sys.getrefcount(r) == 2
        assert sys.getrefcount(r["output_tokens"]) == 3  # the dict, the subscript, the argument
    del r
    gc.collect()
    snap_after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in snap_after.compare_to(snap_before, "filename") if s.size_diff > 0)
    del snap_before, snap_after
    gc.collect()
    assert grown < 64 * 1024, grown
    assert len(gc.get_objects()) - objects_before < 50


def test_no_leaks_over_streams_and_errors(session):
    def churn():
        for _ in range(200):
            for _ in session.stream_generate(PROMPT, max_output_tokens=2):
                pass
            try:
                session.generate(PROMPT, max_output_tokens=0)
            except ValueError:
                pass
            it = session.stream_generate(PROMPT, max_output_tokens=5)
            next(it)
            del it

    churn()
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    churn()
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in after.compare_to(before, "filename") if s.size_diff > 0)
    assert grown < 64 * 1024, grown


def run_script(pack_dir, body, timeout=120):
    code = "import os, signal, sys, threading, time\nfrom zo_engine import _zo_engine as zo\n" + \
        f"PACK = {pack_dir!r}\n" + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ))


@pytest.mark.parametrize("body", [
    # A session left open at exit.
    """
    s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=PACK)
    s.generate([1, 2], max_output_tokens=2)
    print("ok")
    """,
    # A stream abandoned mid-way and still referenced at exit.
    """
    s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=PACK)
    it = s.stream_generate([1, 2], max_output_tokens=50)
    next(it); next(it)
    print("ok")
    """,
    # A thread still generating when the main thread leaves.
    """
    s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=PACK)
    threading.Thread(target=lambda: s.generate([1, 2], max_output_tokens=5000, ignore_eos=True), daemon=True).start()
    time.sleep(0.05)
    print("ok")
    """,
    # A session in a reference cycle, collected at exit.
    """
    class Holder: pass
    h = Holder(); h.me = h; h.s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=PACK)
    print("ok")
    """,
])
def test_interpreter_exit_with_open_session(pack_dir, body):
    out = run_script(pack_dir, body)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


@pytest.mark.parametrize("run", [
    lambda s: s.generate(input_text="hi", max_output_tokens=5),
    lambda s: list(s.stream_generate(input_text="hi", max_output_tokens=5))[-1]["response"],
], ids=["generate", "stream_generate"])
def test_calls_meeting_a_call_that_waits_on_the_server(server_session, llama_server, run):
    """A generate, or the start of a stream, that waits on the delegated server holds the object
    exclusively but not the interpreter lock: the server (a thread of this process) answers it,
    and the calls made meanwhile fail at once. Leaving a `with` block then raises instead of
    leaving the session open without a word."""
    llama_server.gate = True
    result = []
    worker = threading.Thread(target=lambda: result.append(run(server_session)))
    worker.start()
    try:
        assert llama_server.arrived.wait(30)
        for call, text in [(lambda: server_session.__exit__(None, None, None), "Already borrowed"),
                           (server_session.close, "Already borrowed"),
                           (lambda: server_session.closed, "Already mutably borrowed"),
                           (server_session.runtime, "Already mutably borrowed")]:
            with pytest.raises(RuntimeError) as e:
                call()
            assert e.value.args == (text,)

        def leave_with_block():
            with server_session:
                pass

        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            leave_with_block()
    finally:
        llama_server.release.set()
        worker.join(timeout=60)
    assert result and result[0]["output_text"] == "Hello there"
    assert server_session.closed is False
    assert server_session.__exit__(None, None, None) is None
    assert server_session.closed is True


def test_two_threads_stepping_one_stream(server_session, llama_server):
    """While one thread's next() waits on the server (without the interpreter lock), a second
    thread's next() on the same iterator fails at once instead of stepping the stream twice."""
    llama_server.hold_events = True
    it = server_session.stream_generate(input_text="hi", max_output_tokens=5)
    assert next(it)["event"] == "request"
    got, refused = [], []

    def step_once():
        try:
            got.append(next(it))
        except RuntimeError as e:
            refused.append(e.args)

    threads = [threading.Thread(target=step_once) for _ in range(2)]
    for t in threads:
        t.start()
    try:
        deadline = 600
        while not refused and deadline:
            threads[0].join(timeout=0.1)
            deadline -= 1
    finally:
        llama_server.release.set()
        for t in threads:
            t.join(timeout=60)
    assert refused == [("Already borrowed",)]
    assert len(got) == 1 and got[0]["event"] == "step" and got[0]["delta_text"] == "Hel"
    assert [ev.get("delta_text") for ev in it][:2] == ["lo", " there"]


def kv_in_use(session):
    """What a step reports of the session's live requests and their KV blocks."""
    r = session.step()
    return r["request_active_records"], r["kv_block_tables"], r["kv_usage_blocks"]


def test_stream_abandoned_in_a_reference_cycle_is_cancelled_when_collected(session):
    it = session.stream_generate(PROMPT, max_output_tokens=500, ignore_eos=True)
    next(it), next(it), next(it)

    class Holder:
        pass

    holder = Holder()
    holder.me, holder.it = holder, it
    del it, holder
    gc.collect()
    assert kv_in_use(session) == (0, 0, 0)
    assert session.snapshot(1)["state"] == "cancelled"
    assert len(session.generate(PROMPT, max_output_tokens=3, ignore_eos=True)["output_tokens"]) == 3


def test_ctrl_c_during_a_stream_iteration(pack_dir):
    """A KeyboardInterrupt raised between stream events ends the iteration; abandoning the
    iterator cancels the request, frees its KV blocks and leaves the session usable."""
    out = run_script(pack_dir, """
        s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=PACK)
        P = [3, 70, 200, 9, 41]
        def in_use():
            r = s.step()
            return (r["request_active_records"], r["kv_block_tables"], r["kv_usage_blocks"])
        threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        try:
            for ev in s.stream_generate(P, max_output_tokens=15000, ignore_eos=True):
                pass
            print("stream not interrupted")
        except KeyboardInterrupt:
            print("stream interrupted")
        print(in_use(), s.snapshot(1)["state"])
        print(len(s.generate(P, max_output_tokens=3, ignore_eos=True)["output_tokens"]))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[:3] == ["stream interrupted", "(0, 0, 0) cancelled", "3"], out.stdout


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("name, call", [
    ("snapshot", lambda s: s.snapshot(1)),
    ("snapshot of an unknown id", lambda s: s.snapshot(10**12)),
    ("runtime", lambda s: s.runtime()),
    ("closed", lambda s: s.closed),
    ("model_id", lambda s: s.model_id),
    ("wrong argument type", lambda s: s.generate("text", max_output_tokens=1)),
    ("out-of-range token", lambda s: s.generate([2**40], max_output_tokens=1)),
    ("unencodable text", lambda s: s.generate(input_text="\ud800", max_output_tokens=1)),
    ("session refusal", lambda s: s.generate(PROMPT, max_output_tokens=0)),
    ("engine error", lambda s: s.cancel(10**12)),
    ("multimodal refusal", lambda s: s.generate(PROMPT, max_output_tokens=1, multimodal_inputs={"a": {1: 2}})),
    ("embedding failure", lambda s: s.embed([1, 2])),
    ("unknown pooling", lambda s: s.embed([1, 2], pooling="LAST")),
])
def test_cheap_calls_do_not_grow_memory(session, name, call):
    """10,000 calls of a cheap method, or of a call that fails, leave the interpreter's memory and
    its object count where they were (a bounded-growth check, not a timing)."""
    session.generate(PROMPT, max_output_tokens=1)

    def run(n):
        for _ in range(n):
            try:
                call(session)
            except (RuntimeError, ValueError, TypeError, OverflowError):
                pass

    run(200)
    gc.collect()
    objects_before = len(gc.get_objects())
    resident_before = resident_bytes()
    tracemalloc.start()
    before = tracemalloc.take_snapshot()
    run(10000)
    gc.collect()
    after = tracemalloc.take_snapshot()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in after.compare_to(before, "filename") if s.size_diff > 0)
    del before, after
    gc.collect()
    assert grown < 64 * 1024, (name, grown)
    assert len(gc.get_objects()) - objects_before < 50, name
    # Native memory too: a leak of a few hundred bytes a call would show here.
    assert resident_bytes() - resident_before < 4 * 1024 * 1024, name


def test_close_while_another_thread_waits_in_a_stream_step(server_session, llama_server):
    """Closing the session while a thread's next() waits on the server without the interpreter
    lock: the close goes through at once, the waiting step still returns its event, and the
    iteration then ends without an error. Two threads call next(); the one refused (so the other
    is inside) closes the session and lets the server answer."""
    llama_server.hold_events = True
    it = server_session.stream_generate(input_text="hi", max_output_tokens=5)
    assert next(it)["event"] == "request"
    got, refused, failures = [], [], []

    def step_or_close():
        try:
            got.append(next(it))
        except RuntimeError as e:
            refused.append(str(e))
            try:
                server_session.close()
                refused.append(server_session.closed)
            finally:
                llama_server.release.set()
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    threads = [threading.Thread(target=step_or_close) for _ in range(2)]
    try:
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    finally:
        llama_server.release.set()
    assert not failures
    assert refused == ["Already borrowed", True]
    assert [ev["event"] for ev in got] == ["step"] and got[0]["delta_text"] == "Hel"
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(zo.EngineStateError, match="^session is closed$"):
        server_session.generate(input_text="hi", max_output_tokens=1)
