"""Session lifecycle, generation, stepping, streaming and the result dictionaries."""

import math

import pytest

from zo_engine import _zo_engine as zo

PROMPT = [3, 70, 200, 9, 41]

ROUTE_KEYS = {"execution_plan", "attention_route", "kv_mode", "prefix_cache_path", "barrier_mode",
              "crossover_decisions"}
RESPONSE_KEYS = ["request_id", "model_id", "prompt_tokens", "prompt_text", "output_tokens", "output_token_logprobs",
                 "output_text", "status", "finish_reason", "step_count", "ttft_step", "route", "runtime"]
REQUEST_KEYS = ["request_id", "model_id", "state", "prompt_tokens", "processed_prompt_tokens", "output_tokens",
                "output_token_logprobs", "prompt_len", "output_len", "max_output_tokens", "cancel_requested",
                "finish_reason", "terminal_stop_reason", "execution_plan_ref", "route"]
STEP_INT_KEYS = ["scheduled_requests", "scheduled_tokens", "ttft_events", "prefix_hits", "kv_usage_blocks",
                 "kv_allocated_blocks_total", "kv_released_blocks_total", "kv_cache_evictions_total",
                 "kv_free_blocks", "kv_block_tables", "kv_prompt_entries", "kv_block_ref_entries",
                 "kv_live_prefix_index_keys", "kv_live_prefix_request_refs", "kv_cached_blocks",
                 "kv_cached_child_index_keys", "kv_cached_child_edges", "request_active_records",
                 "request_terminal_snapshots", "request_terminal_snapshot_order", "request_terminal_snapshot_bytes",
                 "waiting_requests", "evictions", "preempted_requests", "preempted_tokens", "cpu_time_us",
                 "runner_time_us"]
CAPABILITY_KEYS = ["text_generation", "token_streaming", "deterministic_mode", "prefix_reuse",
                   "long_context_validation", "benchmark_metrics", "image_input", "delegated_readiness",
                   "provider_extensions"]


def assert_ordered_subset(d, keys):
    """d's keys are a subsequence of keys (absent optional keys are left out), never None."""
    it = iter(keys)
    for k in d:
        assert any(k == x for x in it), f"unexpected or misplaced key {k!r} in {list(d)}"
        assert d[k] is not None, k


def check_route(route):
    assert isinstance(route, dict)
    assert set(route) <= ROUTE_KEYS
    for k, v in route.items():
        if k == "crossover_decisions":
            assert v and list(v) == sorted(v)
            assert all(isinstance(n, int) and n >= 0 for n in v.values())
        else:
            assert isinstance(v, str)


def check_runtime(rt):
    assert_ordered_subset(rt, ["selected_backend", "support_tier", "resolution_policy", "capabilities",
                               "fallback_reason", "host", "metal_toolchain", "mlx_runtime", "mlx_model"])
    assert list(rt["capabilities"]) == CAPABILITY_KEYS
    for k in CAPABILITY_KEYS[:4]:
        assert isinstance(rt["capabilities"][k], bool)
    for k in CAPABILITY_KEYS[4:]:
        assert rt["capabilities"][k] in ("unsupported", "preview", "supported")
    assert_ordered_subset(rt["host"], ["os", "arch", "detected_soc", "supported_mlx_runtime",
                                       "unsupported_host_override_active"])
    assert set(rt["metal_toolchain"]) == {"fully_available", "metal", "metallib", "metal_ar"}
    for tool in ("metal", "metallib", "metal_ar"):
        assert isinstance(rt["metal_toolchain"][tool]["available"], bool)


def check_request_report(r):
    assert_ordered_subset(r, REQUEST_KEYS)
    for k in ("request_id", "model_id", "state", "prompt_tokens", "output_tokens", "output_token_logprobs", "route"):
        assert k in r
    assert r["state"] in ("waiting", "runnable", "running", "blocked_on_memory", "finished", "cancelled", "failed")
    assert isinstance(r["cancel_requested"], bool)
    for k in ("processed_prompt_tokens", "prompt_len", "output_len", "max_output_tokens"):
        assert isinstance(r[k], int) and r[k] >= 0
    assert len(r["output_token_logprobs"]) == len(r["output_tokens"])
    check_route(r["route"])


def check_step(step):
    assert_ordered_subset(step, ["step_id"] + STEP_INT_KEYS + ["route", "metal_dispatch"])
    for k in STEP_INT_KEYS:
        assert isinstance(step[k], int) and step[k] >= 0, k
    if "route" in step:
        check_route(step["route"])


def check_response(r):
    assert_ordered_subset(r, RESPONSE_KEYS)
    assert isinstance(r["request_id"], int)
    assert all(isinstance(t, int) for t in r["output_tokens"])
    assert len(r["output_token_logprobs"]) == len(r["output_tokens"])
    assert all(p is None or isinstance(p, float) for p in r["output_token_logprobs"])
    assert r["status"] in ("pending", "finished", "cancelled", "failed")
    check_route(r["route"])
    check_runtime(r["runtime"])


def test_module_names_and_docs():
    assert [n for n in dir(zo) if not n.startswith("_")] == sorted(
        ["EngineError", "EngineBackendError", "EngineInferenceError", "EngineStateError", "Session",
         "GenerateStreamIterator"])
    assert zo.Session.__module__ == "zo_engine._zo_engine"
    assert zo.GenerateStreamIterator.__module__ == "zo_engine._zo_engine"
    assert zo.Session.__text_signature__.startswith("(model_id=..., *, deterministic=True, max_batch_tokens=2048,")
    assert "one lock serialises access" in zo.Session.__doc__
    assert zo.Session.generate.__text_signature__.startswith("($self, input_tokens=None, *, input_text=None,")
    assert zo.Session.close.__text_signature__ == "($self)"
    assert zo.Session.embed.__text_signature__ == '($self, token_ids, *, pooling="last", normalize=True)'


def test_generate_response_dictionary(session):
    assert session.model_id == "pack"
    r = session.generate(PROMPT, max_output_tokens=6, ignore_eos=True)
    check_response(r)
    assert r["model_id"] == "pack"
    assert r["prompt_tokens"] == PROMPT
    assert len(r["output_tokens"]) == 6
    assert (r["status"], r["finish_reason"]) == ("finished", "max_output_tokens")
    assert "prompt_text" not in r and "output_text" not in r
    assert r["runtime"]["selected_backend"] == "mlx"
    assert r["runtime"].get("mlx_runtime", {"runner": "metal_bringup"})["runner"] == "metal_bringup"
    assert r["runtime"]["mlx_model"]["model_family"] == "llama3"
    # Deterministic greedy decoding: the same prompt gives the same tokens, under a new id.
    again = session.generate(input_tokens=PROMPT, max_output_tokens=6, ignore_eos=True)
    assert again["output_tokens"] == r["output_tokens"]
    assert again["request_id"] > r["request_id"]


def test_runtime_dictionary(session):
    rt = session.runtime()
    check_runtime(rt)
    assert (rt["selected_backend"], rt["support_tier"], rt["resolution_policy"]) == ("mlx", "mlx_preview", "mlx_only")
    assert "fallback_reason" not in rt
    model = rt["mlx_model"]
    assert model["artifacts_source"] == "explicit_config"
    assert model["tensor_format"] == "safetensors"
    assert set(model["runtime_status"]) == {"ready", "blockers", "notes"}
    assert isinstance(model["buffer_bytes"], int)
    assert session.runtime() is not rt  # fresh objects every call


def test_submit_step_snapshot_cancel(session):
    first = session.submit(PROMPT, max_output_tokens=3, ignore_eos=True)
    second = session.submit([5, 6, 7], max_output_tokens=50, ignore_eos=True)
    assert isinstance(first, int) and second > first
    check_request_report(session.snapshot(first))
    assert session.snapshot(first)["state"] in ("waiting", "runnable")
    step = session.step()
    check_step(step)
    assert step["scheduled_requests"] >= 1
    session.cancel(second)
    for _ in range(20):
        session.step()
    done = session.snapshot(first)
    check_request_report(done)
    assert done["state"] == "finished" and len(done["output_tokens"]) == 3
    assert done["finish_reason"] == "max_output_tokens"
    cancelled = session.snapshot(request_id=second)
    assert cancelled["state"] == "cancelled" and cancelled["cancel_requested"] is True
    assert session.snapshot(987654) is None


def test_cancel_unknown_request_raises_core_error(session):
    with pytest.raises(zo.EngineInferenceError) as e:
        session.cancel(4242)
    assert str(e.value) == "request manager error: unknown request: RequestId(4242)"


def test_stream_events(session):
    expected = session.generate(PROMPT, max_output_tokens=4, ignore_eos=True)["output_tokens"]
    it = session.stream_generate(PROMPT, max_output_tokens=4, ignore_eos=True)
    assert isinstance(it, zo.GenerateStreamIterator)
    assert iter(it) is it
    events = []
    for ev in it:
        assert next(iter(ev)) == "event"
        events.append(ev)
        if ev["event"] == "response":
            # The session is back before the iterator is exhausted.
            session.generate(PROMPT, max_output_tokens=1)
    kinds = [e["event"] for e in events]
    assert kinds[0] == "request" and kinds[-1] == "response" and set(kinds[1:-1]) == {"step"}
    assert list(events[0]) == ["event", "request", "runtime"]
    check_request_report(events[0]["request"])
    check_runtime(events[0]["runtime"])
    streamed = []
    for ev in events[1:-1]:
        assert_ordered_subset(ev, ["event", "request", "step", "delta_tokens", "delta_token_logprobs", "delta_text"])
        check_step(ev["step"])
        streamed += ev["delta_tokens"]
    assert streamed == expected
    check_response(events[-1]["response"])
    assert events[-1]["response"]["output_tokens"] == expected
    with pytest.raises(StopIteration):
        next(it)


def test_stream_blocks_other_requests_until_it_ends(session):
    it = session.stream_generate(PROMPT, max_output_tokens=3)
    with pytest.raises(zo.EngineStateError, match="^session already has an active stream$"):
        session.stream_generate(PROMPT, max_output_tokens=3)
    for call in (lambda: session.generate(PROMPT, max_output_tokens=1), lambda: session.submit(PROMPT, max_output_tokens=1),
                 session.step, lambda: session.cancel(1), lambda: session.snapshot(1), session.runtime,
                 lambda: session.embed([1])):
        with pytest.raises(zo.EngineStateError, match="^session has an active stream$"):
            call()
    assert next(it)["event"] == "request"
    assert next(it)["event"] == "step"
    del it  # abandoned mid-stream: the request is cancelled and the session is back
    reports = [session.snapshot(i) for i in range(1, 10)]
    states = [r["state"] for r in reports if r is not None]
    assert "cancelled" in states
    assert len(session.generate(PROMPT, max_output_tokens=2, ignore_eos=True)["output_tokens"]) == 2


def test_stream_refused_request_leaves_session_usable(session):
    with pytest.raises(ValueError, match="^generate request max_output_tokens must be greater than zero$"):
        session.stream_generate(PROMPT, max_output_tokens=0)
    with pytest.raises(ValueError, match="^generate request requires input_tokens or input_text$"):
        session.stream_generate(max_output_tokens=2)
    assert session.generate(PROMPT, max_output_tokens=1)["status"] == "finished"


def test_close_while_streaming_ends_the_iteration(session):
    it = session.stream_generate(PROMPT, max_output_tokens=5)
    next(it)
    session.close()
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(zo.EngineStateError, match="^session is closed$"):
        session.generate(PROMPT, max_output_tokens=1)


def test_deleting_the_session_while_iterating(pack_dir):
    s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir)
    it = s.stream_generate(PROMPT, max_output_tokens=3, ignore_eos=True)
    del s
    kinds = [ev["event"] for ev in it]
    assert kinds[0] == "request" and kinds[-1] == "response"


def test_close_and_context_manager(pack_dir):
    with zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir) as s:
        assert s.closed is False
        assert s.__enter__() is s
    assert s.closed is True
    assert s.close() is None and s.close() is None
    assert s.model_id == "pack"
    for call in (lambda: s.generate(PROMPT, max_output_tokens=1), lambda: s.submit(PROMPT, max_output_tokens=1),
                 s.step, lambda: s.cancel(1), lambda: s.snapshot(1), s.runtime, lambda: s.embed([1]),
                 lambda: s.stream_generate(PROMPT, max_output_tokens=1)):
        with pytest.raises(zo.EngineStateError, match="^session is closed$"):
            call()

    class Boom(Exception):
        pass

    with pytest.raises(Boom):
        with zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir) as s2:
            raise Boom()
    assert s2.closed


def test_embedding_methods(session, llama_session):
    calls = [
        lambda s, **kw: s.embed([1, 2], **kw),
        lambda s, **kw: s.embed_bytes([1, 2], **kw),
        lambda s, **kw: s.embed_batch([[1, 2], [3]], **kw),
        lambda s, **kw: s.embed_batch_bytes([[1, 2]], **kw),
        lambda s, **kw: s.embed_batch_flat_bytes([[1, 2]], **kw),
    ]
    for call in calls:
        with pytest.raises(ValueError, match="^unknown pooling 'LAST': expected 'last', 'mean', or 'cls'$"):
            call(session, pooling="LAST")
        with pytest.raises(TypeError):
            call(session, normalize=1)
        assert call(session, pooling="mean", normalize=False)
        with pytest.raises(zo.EngineInferenceError, match="^embedding is not supported by the active backend$"):
            call(llama_session)
    # The native runner embeds: unit vectors by default, the same row alone and in a batch.
    vec = session.embed([1, 2])
    assert abs(math.sqrt(sum(v * v for v in vec)) - 1.0) < 1e-5
    rows = session.embed_batch([[1, 2], [3]])
    assert len(rows) == 2 and all(len(r) == len(vec) for r in rows)
    assert rows[0] == pytest.approx(vec, abs=1e-6)
    assert len(session.embed_bytes([1, 2])) == 4 * len(vec)
    with pytest.raises(zo.EngineInferenceError, match="^embedding failed: token_ids must not be empty$"):
        session.embed([])
    with pytest.raises(OverflowError):
        session.embed([4294967296])
    with pytest.raises(OverflowError):
        session.embed([-1])
    with pytest.raises(TypeError):
        session.embed("abc")
    # None is not a sequence of ids (it is no shorthand for an empty one).
    for call in (lambda: session.embed(None), lambda: session.embed_bytes(None), lambda: session.embed_batch(None),
                 lambda: session.embed_batch([[1], None]), lambda: session.embed_batch_flat_bytes([None])):
        with pytest.raises(TypeError, match="^argument '(batch_)?token_ids': 'NoneType' object cannot be converted"):
            call()
    session.close()
    with pytest.raises(ValueError, match="unknown pooling"):
        session.embed([1], pooling="LAST")
    with pytest.raises(zo.EngineStateError, match="^session is closed$"):
        session.embed([1])


def test_delegated_stream_events(server_session, llama_server):
    events = list(server_session.stream_generate(input_text="hi", max_output_tokens=5))
    kinds = [e["event"] for e in events]
    assert kinds == ["request", "step", "step", "step", "step", "response"]
    assert list(events[0]) == ["event", "request", "runtime"]
    assert events[0]["runtime"]["selected_backend"] == "llama_cpp"
    texts = [e.get("delta_text") for e in events[1:-1]]
    assert texts == ["Hel", "lo", " there", None]  # the stop event carries no text: no key
    for ev in events[1:-1]:
        check_request_report(ev["request"])
        check_step(ev["step"])
        assert ev["delta_tokens"] == []
        assert "delta_token_logprobs" not in ev  # no log-probability at all: no key
    response = events[-1]["response"]
    check_response(response)
    assert (response["prompt_text"], response["output_text"]) == ("hi", "Hello there")
    assert (response["status"], response["finish_reason"]) == ("finished", "stop")
    # A stream left after its first step gives the session back when the iterator goes.
    it = server_session.stream_generate(input_text="hi", max_output_tokens=5)
    for ev in it:
        if ev["event"] == "step":
            break
    with pytest.raises(zo.EngineStateError, match="^session has an active stream$"):
        server_session.generate(input_text="hi", max_output_tokens=5)
    del it
    assert server_session.generate(input_text="hi", max_output_tokens=5)["output_text"] == "Hello there"


def test_delegated_stream_failing_mid_way(server_session, llama_server):
    llama_server.truncate = True
    it = server_session.stream_generate(input_text="hi", max_output_tokens=5)
    seen = [next(it)["event"] for _ in range(4)]
    assert seen == ["request", "step", "step", "step"]
    with pytest.raises(zo.EngineInferenceError) as e:
        next(it)
    assert e.value.args == ("llama.cpp stream for request 1 on backend LlamaCpp ended before a terminal stop marker",)
    # The failed stream is over, and the session is back for the next request.
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(StopIteration):
        next(it)
    assert server_session.generate(input_text="again", max_output_tokens=5)["output_text"] == "Hello there"
    llama_server.truncate = False
    again = list(server_session.stream_generate(input_text="hi", max_output_tokens=5))
    assert again[-1]["response"]["output_text"] == "Hello there"
    assert again[-1]["response"]["request_id"] == 3


def test_objects_made_without_their_constructor_are_refused():
    """An object whose __init__ never ran holds no session: every method refuses it instead of
    reading unconstructed memory."""
    s = zo.Session.__new__(zo.Session)
    calls = [lambda: s.closed, lambda: s.model_id, s.close, lambda: s.__exit__(None, None, None),
             lambda: s.generate(PROMPT, max_output_tokens=1), lambda: s.submit(PROMPT, max_output_tokens=1),
             lambda: s.stream_generate(PROMPT, max_output_tokens=1), s.step, lambda: s.cancel(1),
             lambda: s.snapshot(1), s.runtime, lambda: s.embed([1]), lambda: s.embed_bytes([1]),
             lambda: s.embed_batch([[1]]), lambda: s.embed_batch_bytes([[1]]),
             lambda: s.embed_batch_flat_bytes([[1]])]
    for call in calls:
        with pytest.raises(TypeError, match="^zo_engine._zo_engine.Session object is not initialised$"):
            call()
    it = zo.GenerateStreamIterator.__new__(zo.GenerateStreamIterator)
    assert iter(it) is it
    with pytest.raises(TypeError, match="^zo_engine._zo_engine.GenerateStreamIterator object is not initialised$"):
        next(it)
    with pytest.raises(TypeError):
        zo.GenerateStreamIterator()
    # A method called on an object of another type.
    with pytest.raises(TypeError, match="^expected a zo_engine._zo_engine.Session object, got int$"):
        zo.Session.close(5)


def test_embedding_byte_layouts(session):
    """The bytes results hold the same vectors as the float lists: little-endian binary32 values,
    4 bytes each, rows of the flat blob in input order."""
    import array
    import sys

    def floats(blob):
        values = array.array("f")
        values.frombytes(blob)
        if sys.byteorder != "little":
            values.byteswap()
        return list(values)

    batch = [[1, 2], [7, 8, 9], [3]]
    rows = session.embed_batch(batch, pooling="mean")
    dim = len(rows[0])
    assert dim > 0 and all(len(r) == dim for r in rows)
    single = session.embed_bytes(batch[1], pooling="mean")
    assert isinstance(single, bytes) and len(single) == 4 * dim
    assert floats(single) == session.embed(batch[1], pooling="mean")
    per_row = session.embed_batch_bytes(batch, pooling="mean")
    assert [floats(b) for b in per_row] == rows
    blob, batch_size, hidden_size = session.embed_batch_flat_bytes(batch, pooling="mean")
    assert (type(blob), batch_size, hidden_size) == (bytes, 3, dim)
    assert len(blob) == 4 * batch_size * hidden_size
    flat = floats(blob)
    assert [flat[r * dim:(r + 1) * dim] for r in range(3)] == rows
    # The list form widens each 32-bit value exactly.
    assert all(float(array.array("f", [v])[0]) == v for v in rows[0])


def test_mlx_lm_stream_with_a_broken_chunk(llama_server):
    """A transport failure in the middle of a delegated stream is an EngineBackendError with the
    backend's text; the session is back afterwards."""
    llama_server.raw_events = [b'{"choices":[{"text":"Hi","finish_reason":null}]}', b"{not json"]
    s = zo.Session("m", support_tier="mlx_lm_delegated", mlx_lm_server_url=llama_server.url)
    it = s.stream_generate(input_text="hi", max_output_tokens=4)
    assert [next(it)["event"], next(it)["delta_text"]] == ["request", "Hi"]
    with pytest.raises(zo.EngineBackendError) as e:
        next(it)
    assert str(e.value).startswith(f"mlx-lm backend SSE chunk from {llama_server.url}/v1/completions was not valid JSON: ")
    with pytest.raises(StopIteration):
        next(it)
    assert s.runtime()["selected_backend"] == "mlx_lm_delegated"
    s.close()
