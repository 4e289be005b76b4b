"""Exception types, the mapping of session errors, and the refusal of bad Python values."""

import os

import pytest

from zo_engine import _zo_engine as zo

PROMPT = [3, 70, 200, 9, 41]


def test_exception_hierarchy():
    for cls in (zo.EngineBackendError, zo.EngineInferenceError, zo.EngineStateError):
        assert issubclass(cls, zo.EngineError) and issubclass(cls, RuntimeError)
        assert not issubclass(cls, ValueError)
    assert zo.EngineError.__bases__ == (RuntimeError,)
    assert zo.EngineError.__module__ == "zo_engine._zo_engine"
    assert zo.EngineError.__doc__ == "Base class for De Durevo runtime errors."
    assert zo.EngineStateError.__doc__ == "Raised when a Python session is closed, poisoned, or already streaming."


@pytest.mark.parametrize("kwargs, message", [
    ({}, "support_tier llama_cpp requires llama_server_url or llama_model_path"),
    ({"llama_model_path": "/m", "llama_server_url": "http://127.0.0.1:9"},
     "support_tier llama_cpp accepts either llama_server_url or llama_model_path, not both"),
    ({"support_tier": "mlx_lm_delegated"}, "support_tier mlx_lm_delegated requires mlx_lm_server_url"),
    ({"support_tier": "MLX_PREVIEW"},
     "unsupported support_tier MLX_PREVIEW; expected mlx_preview, mlx_certified, mlx_lm_delegated, or llama_cpp"),
    ({"support_tier": ""},
     "unsupported support_tier ; expected mlx_preview, mlx_certified, mlx_lm_delegated, or llama_cpp"),
    ({"support_tier": "unsupported", "mlx": True},
     "unsupported support_tier unsupported; expected mlx_preview, mlx_certified, mlx_lm_delegated, or llama_cpp"),
    ({"mlx": True, "delegated_http_read_timeout_secs": 0}, "delegated HTTP timeout values must be greater than zero"),
    ({"mlx": True, "block_size_tokens": 0},
     "invalid KV manager config: block_size_tokens must be in 1..=65535 and total_blocks must be > 0"),
    ({"mlx": True, "block_size_tokens": 65536},
     "invalid KV manager config: block_size_tokens must be in 1..=65535 and total_blocks must be > 0"),
    ({"mlx": True, "total_blocks": 0},
     "invalid KV manager config: block_size_tokens must be in 1..=65535 and total_blocks must be > 0"),
    ({"mlx_stream_experts": "sometimes"},
     "invalid mlx_stream_experts / ZO_STREAM_EXPERTS value (expected off, auto, or on)"),
    ({"mlx_stream_experts": ""}, "invalid mlx_stream_experts / ZO_STREAM_EXPERTS value (expected off, auto, or on)"),
    ({"mlx_stream_experts": " \t", "mlx": True},
     "invalid mlx_stream_experts / ZO_STREAM_EXPERTS value (expected off, auto, or on)"),
])
def test_constructor_refusals(kwargs, message):
    with pytest.raises(ValueError) as e:
        zo.Session(**kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("kwargs, error", [
    ({"cache_group_id": 65536}, OverflowError),
    ({"cache_group_id": -1}, OverflowError),
    ({"max_batch_tokens": 2 ** 32}, OverflowError),
    ({"delegated_http_connect_timeout_secs": 2 ** 64}, OverflowError),
    ({"max_batch_tokens": "8"}, TypeError),
    ({"deterministic": 1}, TypeError),
    ({"mlx": None}, TypeError),
    ({"model_id": b"pack"}, TypeError),
    ({"model_id": "\udcff"}, ValueError),
    ({"unknown_keyword": 1}, TypeError),
])
def test_constructor_argument_errors(kwargs, error):
    with pytest.raises(error) as e:
        zo.Session(**kwargs)
    if error is OverflowError:
        assert "out of range integral type conversion attempted" in str(e.value)


def test_constructor_positional_rules(pack_dir):
    with pytest.raises(TypeError):
        zo.Session("a", True)
    with pytest.raises(TypeError):
        zo.Session("a", model_id="b")
    s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir, cache_group_id=65535, block_size_tokens=65535)
    s.close()
    # The llama.cpp model path is the model directory of an MLX session without one.
    s = zo.Session("pack", mlx=True, llama_model_path=pack_dir)
    assert s.runtime()["mlx_model"]["model_family"] == "llama3"
    s.close()


def test_stream_experts_environment(pack_dir, monkeypatch):
    monkeypatch.setenv("ZO_STREAM_EXPERTS", "bogus")
    with pytest.raises(ValueError, match="ZO_STREAM_EXPERTS"):
        zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir)
    # Ignored without mlx, and an explicit keyword wins.
    with pytest.raises(ValueError, match="requires llama_server_url"):
        zo.Session()
    zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir, mlx_stream_experts="off").close()
    monkeypatch.setenv("ZO_STREAM_EXPERTS", "   ")
    zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir).close()
    # "on" (trimmed) is used: this pack has no expert-streaming plan.
    monkeypatch.setenv("ZO_STREAM_EXPERTS", "  on ")
    with pytest.raises(zo.EngineInferenceError, match="expert streaming was requested"):
        zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir)


def test_missing_model_directory_is_an_inference_error(tmp_path):
    with pytest.raises(zo.EngineError):
        zo.Session("x", mlx=True, mlx_model_artifacts_dir=str(tmp_path / "missing"))


@pytest.mark.parametrize("kwargs, error, text", [
    ({"max_output_tokens": 0}, ValueError, "^generate request max_output_tokens must be greater than zero$"),
    ({"input_tokens": None, "max_output_tokens": 2}, ValueError,
     "^generate request requires input_tokens or input_text$"),
    ({"input_text": "hi", "input_tokens": None, "max_output_tokens": 2}, ValueError,
     "^MLX preview session only accepts pre-tokenized input_tokens; input_text requires a llama.cpp backend$"),
    ({"max_output_tokens": 2, "no_repeat_ngram_size": 4, "ngram_window": 2}, ValueError,
     "^no_repeat_ngram_size=4 requires ngram_window to be positive and at least as large$"),
    ({"max_output_tokens": 2, "temperature": float("nan")}, ValueError,
     "^generate request temperature must be a finite number$"),
    ({"max_output_tokens": 2, "top_p": float("inf")}, ValueError, "^generate request top_p must be a finite number$"),
    ({"max_output_tokens": 2, "min_p": float("-inf")}, ValueError, "^generate request min_p must be a finite number$"),
    ({"max_output_tokens": 2, "repetition_penalty": float("nan")}, ValueError,
     "^generate request repetition_penalty must be a finite number$"),
    ({"max_output_tokens": 2, "multimodal_inputs": {"qwen3_vl": {"images": [
        {"placeholder_index": 0, "soft_token_count": 0, "patches": [], "num_patches": 0, "patch_dim": 0,
         "height": 0, "width": 0, "patch_size": 0, "spatial_merge_size": 0}]}}}, ValueError,
     "^qwen3_vl soft_token_count must be > 0$"),
])
def test_session_refusals(session, kwargs, error, text):
    call = dict({"input_tokens": PROMPT}, **kwargs)
    tokens = call.pop("input_tokens")
    for method in (session.generate, session.submit, session.stream_generate):
        with pytest.raises(error, match=text):
            method(tokens, **call)
    assert session.generate(PROMPT, max_output_tokens=1)["status"] == "finished"


def test_a_request_the_pool_cannot_hold_is_refused_with_its_reason(pack_dir):
    """A request whose prompt and output cannot fit a two-block pool even alone is refused up
    front with the counts, on every way of asking; one that fits finishes with no error key."""
    s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=pack_dir, total_blocks=2, block_size_tokens=16)
    try:
        text = r"^request needs 104 KV tokens \(5 prompt \+ 100 output\) but the KV pool holds only 32 tokens$"
        for method in (s.generate, s.submit, s.stream_generate):
            with pytest.raises(ValueError, match=text):
                method(PROMPT, max_output_tokens=100)
        finished = s.generate(PROMPT, max_output_tokens=2)
        assert finished["status"] == "finished" and "error" not in finished
    finally:
        s.close()


def test_prompt_outside_the_vocabulary_is_refused(session):
    for method in (session.generate, session.submit, session.stream_generate):
        with pytest.raises(ValueError, match="^input token id 1000000000 is outside the model vocabulary of "):
            method([10 ** 9], max_output_tokens=2)
    assert session.generate(PROMPT, max_output_tokens=1)["status"] == "finished"


BAD_VALUES = [
    ({"max_output_tokens": -1}, OverflowError),
    ({"max_output_tokens": 2 ** 32}, OverflowError),
    ({"max_output_tokens": 2 ** 200}, OverflowError),
    ({"max_output_tokens": 1.5}, TypeError),
    ({"max_output_tokens": "3"}, TypeError),
    ({"max_output_tokens": None}, TypeError),
    ({"max_output_tokens": 2, "seed": -1}, OverflowError),
    ({"max_output_tokens": 2, "seed": 2 ** 64}, OverflowError),
    ({"max_output_tokens": 2, "top_k": -5}, OverflowError),
    ({"max_output_tokens": 2, "temperature": None}, TypeError),
    ({"max_output_tokens": 2, "temperature": "hot"}, TypeError),
    ({"max_output_tokens": 2, "temperature": 10 ** 400}, OverflowError),
    ({"max_output_tokens": 2, "ignore_eos": 1}, TypeError),
    ({"max_output_tokens": 2, "deterministic": "yes"}, TypeError),
    ({"max_output_tokens": 2, "input_tokens": [1, 4294967296]}, OverflowError),
    ({"max_output_tokens": 2, "input_tokens": [1, -1]}, OverflowError),
    ({"max_output_tokens": 2, "input_tokens": "abc"}, TypeError),
    ({"max_output_tokens": 2, "input_tokens": 5}, TypeError),
    ({"max_output_tokens": 2, "input_tokens": [1.0]}, TypeError),
    ({"max_output_tokens": 2, "stop_sequences": "stop"}, TypeError),
    ({"max_output_tokens": 2, "stop_sequences": [b"\xff"]}, TypeError),
    ({"max_output_tokens": 2, "stop_sequences": ["\ud800"]}, ValueError),
    ({"max_output_tokens": 2, "input_text": b"\xff\xfe"}, TypeError),
    ({"max_output_tokens": 2, "input_text": "bad \udcff"}, ValueError),
    ({"max_output_tokens": 2, "metadata": 7}, TypeError),
    ({"max_output_tokens": 2, "repetition_context_size": -1}, OverflowError),
    ({"max_output_tokens": 2, "unknown": 1}, TypeError),
    ({}, TypeError),
]


@pytest.mark.parametrize("kwargs, error", BAD_VALUES)
def test_bad_request_values(session, kwargs, error):
    call = dict({"input_tokens": PROMPT}, **kwargs)
    tokens = call.pop("input_tokens")
    for method in (session.generate, session.submit, session.stream_generate):
        with pytest.raises(error) as e:
            method(tokens, **call)
        if kwargs and "unknown" not in kwargs:
            assert str(e.value).startswith("argument '"), str(e.value)
    # Nothing reached the session.
    assert session.snapshot(1) is None
    assert session.generate(PROMPT, max_output_tokens=1)["request_id"] == 1


def test_accepted_values(session):
    r = session.generate(tuple(PROMPT), max_output_tokens=2, temperature=0, top_p=1, min_p=None,
                         repetition_context_size=None, stop_sequences=("x", "y"), metadata="m", deterministic=True,
                         seed=2 ** 64 - 1, multimodal_inputs={})
    assert r["status"] == "finished"
    r = session.generate(PROMPT, max_output_tokens=True, multimodal_inputs={"qwen3_vl": None})
    assert len(r["output_tokens"]) == 1
    with pytest.raises(ValueError, match="^multimodal_inputs must match RequestMultimodalInputs schema: "):
        session.generate(PROMPT, max_output_tokens=2, multimodal_inputs=[None, None, None, None, None, 1])
    with pytest.raises(OverflowError):
        session.cancel(-1)
    with pytest.raises(OverflowError):
        session.snapshot(2 ** 64)


MULTIMODAL_ERRORS = [
    ({"a": float("nan")}, "multimodal_inputs cannot contain NaN or infinite floats"),
    ([[float("inf")]], "multimodal_inputs cannot contain NaN or infinite floats"),
    ({"a": {1, 2}}, "multimodal_inputs contains unsupported Python value of type set"),
    ({"a": b"\xff"}, "multimodal_inputs contains unsupported Python value of type bytes"),
    ({"a": "\ud800"}, "multimodal_inputs contains unsupported Python value of type str"),
    ({"a": 10 ** 400}, "multimodal_inputs contains unsupported Python value of type int"),
    ({"a": object()}, "multimodal_inputs contains unsupported Python value of type object"),
    ({1: "x"}, "multimodal_inputs dictionaries must use string keys"),
    ("text", "multimodal_inputs must match RequestMultimodalInputs schema: "),
    ({"unlimited_ocr": None}, "multimodal_inputs.unlimited_ocr must be a dictionary"),
    ({"unlimited_ocr": {}, "gemma4_unified": {}}, "multimodal request may select only one provider schema"),
    ({"unlimited_ocr": {}}, "multimodal_inputs.unlimited_ocr.image_token_id is required"),
    ({"unlimited_ocr": {"image_token_id": 1}}, "multimodal_inputs.unlimited_ocr.soft_token_count is required"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0}},
     "multimodal_inputs.unlimited_ocr.images is required"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0, "images": ()}},
     "multimodal_inputs.unlimited_ocr.images must be a list"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0, "images": [{"width": 1, "height": 1,
                                                                                "rgb_bytes": b"abc"}, 5]}},
     "multimodal_inputs.unlimited_ocr.images[1] must be a dictionary"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0, "images": [{}]}},
     "multimodal_inputs.unlimited_ocr.images[0].width is required"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0, "images": [{"width": 2}]}},
     "multimodal_inputs.unlimited_ocr.images[0].height is required"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0, "images": [{"width": 2, "height": 2}]}},
     "multimodal_inputs.unlimited_ocr.images[0].rgb_bytes is required"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0,
                        "images": [{"width": 2, "height": 2, "rgb_bytes": [1, 256]}]}},
     "multimodal_inputs.unlimited_ocr.images[0].rgb_bytes must be bytes or a list of byte values"),
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0,
                        "images": [{"width": 2, "height": 2, "rgb_bytes": "abc"}]}},
     "multimodal_inputs.unlimited_ocr.images[0].rgb_bytes must be bytes or a list of byte values"),
    # Well-formed media are checked against the prompt by the session.
    ({"unlimited_ocr": {"image_token_id": 1, "soft_token_count": 0, "qwen3_vl": None,
                        "images": [{"width": 1, "height": 1, "rgb_bytes": bytearray(b"abc")}]}},
     "invalid Unlimited-OCR runtime input soft_token_count: Unlimited-OCR preprocessing requires 273, found 0"),
    ({"gemma4_unified": {"images": []}}, "missing field `audios`"),
    ([None, None, {"images": [7]}], "expected struct Qwen3VlImageRuntimeInput"),
]


@pytest.mark.parametrize("value, message", MULTIMODAL_ERRORS)
def test_multimodal_value_errors(session, value, message):
    with pytest.raises(ValueError) as e:
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=value)
    assert message in str(e.value)


def test_multimodal_type_errors_and_deep_values(session):
    with pytest.raises(TypeError):
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs={"unlimited_ocr": {
            "image_token_id": 1, "soft_token_count": 0, "cropping": 1, "images": []}})
    with pytest.raises(OverflowError):
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs={"unlimited_ocr": {
            "image_token_id": 2 ** 32, "soft_token_count": 0, "images": []}})
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(ValueError, match="^multimodal_inputs nests deeper than"):
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=deep)
    cyclic = {}
    cyclic["a"] = cyclic
    with pytest.raises(ValueError, match="^multimodal_inputs nests deeper than"):
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=cyclic)


def test_llama_cpp_error_mapping(llama_session):
    # A request-shape error of the llama.cpp backend is a ValueError ...
    with pytest.raises(ValueError) as e:
        llama_session.generate([1, 2], max_output_tokens=2)
    assert "does not support tokenized prompt input yet" in str(e.value)
    # ... a process failure an EngineBackendError with the backend's text.
    with pytest.raises(zo.EngineBackendError) as e:
        llama_session.generate(input_text="hello", max_output_tokens=2)
    assert str(e.value).startswith("failed to launch llama.cpp backend command ")
    assert not isinstance(e.value, ValueError)
    with pytest.raises(ValueError, match=r"^request 77 is missing from session state$"):
        llama_session.cancel(77)
    # The command-line backend cannot stream; the session stays usable.
    with pytest.raises(ValueError, match="does not support streaming"):
        llama_session.stream_generate(input_text="hello", max_output_tokens=2)
    with pytest.raises(zo.EngineBackendError):
        llama_session.generate(input_text="hello", max_output_tokens=2)
    rt = llama_session.runtime()
    assert (rt["selected_backend"], rt["support_tier"]) == ("llama_cpp", "llama_cpp")
    assert rt["fallback_reason"] == "shipping default route selected llama.cpp bypass"
    assert "mlx_model" not in rt


@pytest.mark.parametrize("kwargs, tokens_error", [
    ({"llama_server_url": "http://127.0.0.1:1/"}, None),
    ({"support_tier": "mlx_lm_delegated", "mlx_lm_server_url": "http://127.0.0.1:1"},
     "^mlx-lm delegated backend does not accept input_tokens in this preview contract$"),
])
def test_delegated_server_errors(kwargs, tokens_error):
    """Nothing listens on port 1 of the loopback: transport failures are EngineBackendErrors."""
    s = zo.Session("remote", delegated_http_connect_timeout_secs=2, delegated_http_read_timeout_secs=2, **kwargs)
    if tokens_error:
        with pytest.raises(ValueError, match=tokens_error):
            s.generate([1, 2], max_output_tokens=2)
    with pytest.raises(zo.EngineBackendError, match="127.0.0.1:1"):
        s.generate(input_text="hello", max_output_tokens=2)
    with pytest.raises(zo.EngineBackendError, match="127.0.0.1:1"):
        s.stream_generate(input_text="hello", max_output_tokens=2)
    with pytest.raises(zo.EngineInferenceError, match="^embedding is not supported by the active backend$"):
        s.embed([1])
    assert s.runtime()["selected_backend"] in ("llama_cpp", "mlx_lm_delegated")
    s.close()


def test_message_is_the_display_text_only(session):
    with pytest.raises(zo.EngineInferenceError) as e:
        session.cancel(9)
    assert e.value.args == ("request manager error: unknown request: RequestId(9)",)


def test_unsupported_host_is_an_inference_error(pack_dir, tmp_path):
    # A processor without the CPU runtime's features, described to the host gate by a file.
    cpuinfo = tmp_path / "cpuinfo"
    cpuinfo.write_text("processor : 0\nmodel name : Old Core\nflags : fpu sse avx2\n")
    script = tmp_path / "host.py"
    script.write_text(
        "from zo_engine import _zo_engine as zo\n"
        "try:\n"
        f"    zo.Session('p', mlx=True, mlx_model_artifacts_dir={pack_dir!r})\n"
        "except zo.EngineInferenceError as e:\n"
        "    print(str(e))\n")
    import subprocess
    import sys
    env = dict(os.environ, ZO_HOST_CPUINFO=str(cpuinfo))
    env.pop("ZO_ALLOW_UNSUPPORTED_HOST", None)
    out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "DE Durevo MLX requires a processor with AVX2, FMA and F16C; detected unsupported host Old Core without "
        "FMA and F16C. Set ZO_ALLOW_UNSUPPORTED_HOST=1 only for internal development or CI bring-up.")


class ClearsOnIndex:
    """An id whose conversion empties the list that holds it."""

    def __init__(self, holder, value):
        self.holder, self.value = holder, value

    def __index__(self):
        self.holder.clear()
        return self.value


def test_sequences_changed_while_they_are_read(session):
    """Converting an item can run Python code that empties the caller's list; the conversion reads
    the items the sequence held when it started."""
    tokens = []
    tokens.extend([ClearsOnIndex(tokens, 3), 70, 200, 9, 41])
    assert session.generate(tokens, max_output_tokens=1)["prompt_tokens"] == PROMPT
    tokens = []
    tokens.extend([ClearsOnIndex(tokens, 1), 2])
    assert session.embed(tokens) == pytest.approx(session.embed([1, 2]), abs=1e-6)

    class ClearsOuter:
        def __init__(self, outer):
            self.outer = outer

        def __len__(self):
            return 1

        def __getitem__(self, i):
            if i:
                raise IndexError
            self.outer.clear()
            return 1

    batch = []
    batch.extend([ClearsOuter(batch), [1, 2], [3]])
    assert len(session.embed_batch(batch)) == 3
    rgb = []
    rgb.extend([ClearsOnIndex(rgb, 1), 2, 3])
    with pytest.raises(ValueError, match="^invalid Unlimited-OCR runtime input soft_token_count"):
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs={"unlimited_ocr": {
            "image_token_id": 1, "soft_token_count": 0, "images": [{"width": 1, "height": 1, "rgb_bytes": rgb}]}})


def qwen_image(placeholder_index):
    return {"qwen3_vl": {"images": [{"placeholder_index": placeholder_index, "soft_token_count": 1, "patches": [],
                                     "num_patches": 0, "patch_dim": 0, "height": 0, "width": 0, "patch_size": 0,
                                     "spatial_merge_size": 0}]}}


@pytest.mark.parametrize("number, message", [
    # 2**63 is still an (unsigned) integer: the record reads it and the session checks the image.
    (2 ** 63, "^qwen3_vl image patches empty$"),
    # Beyond both 64-bit ranges an int becomes the nearest float, which the record refuses.
    (2 ** 64, "invalid type: floating point `1.8446744073709552e19`, expected u64$"),
    (-(2 ** 63) - 1, "invalid type: floating point `-9.223372036854776e18`, expected u64$"),
    (-1, "invalid value: integer `-1`, expected u64$"),
    (True, "invalid type: boolean `true`, expected u64$"),  # a bool never becomes a number
    (1.5, "invalid type: floating point `1.5`, expected u64$"),
    (10 ** 400, "^multimodal_inputs contains unsupported Python value of type int$"),
])
def test_multimodal_json_numbers(session, number, message):
    with pytest.raises(ValueError, match=message) as e:
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=qwen_image(number))
    if "expected u64" in message:
        assert str(e.value).startswith(
            "multimodal_inputs must match RequestMultimodalInputs schema: qwen3_vl.images[0].placeholder_index: ")


def test_multimodal_top_level_list_is_positional(session):
    assert session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=[None] * 5)["status"] == "finished"
    assert session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=(None,))["status"] == "finished"
    with pytest.raises(ValueError, match="^qwen3_vl image patches empty$"):
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=[None, None, qwen_image(0)["qwen3_vl"]])
    with pytest.raises(ValueError, match="^multimodal_inputs must match RequestMultimodalInputs schema: invalid length 6"):
        session.generate(PROMPT, max_output_tokens=1, multimodal_inputs=[None] * 6)


def test_messages_keep_embedded_nul_characters(tmp_path):
    """The message is the whole display text: a NUL character from the caller's text or from a
    backend process's output does not cut it short."""
    with pytest.raises(ValueError) as e:
        zo.Session("x", support_tier="a\0b")
    assert e.value.args == ("unsupported support_tier a\0b; expected mlx_preview, mlx_certified, mlx_lm_delegated, "
                            "or llama_cpp",)
    cli = tmp_path / "failing-cli"
    cli.write_text("#!/bin/sh\nprintf 'bad \\377 news\\000and the rest' >&2\nexit 3\n")
    cli.chmod(0o755)
    model = tmp_path / "model.gguf"
    model.write_bytes(b"")
    s = zo.Session("llama", llama_model_path=str(model), llama_cli_path=str(cli))
    with pytest.raises(zo.EngineBackendError) as e:
        s.generate(input_text="hi", max_output_tokens=2)
    assert e.value.args == (f"llama.cpp backend command {cli} exited with status 3: bad \ufffd news\0and the rest",)
    s.close()


def test_generation_on_an_embedding_model_is_refused(encoder_pack_dir):
    """Text generation asked of an embedding encoder is the caller's mistake (ValueError), refused
    before anything runs; the session goes on embedding."""
    s = zo.Session("encoder", mlx=True, mlx_model_artifacts_dir=encoder_pack_dir)
    width = len(s.embed([1, 2, 3]))
    for call in (lambda: s.generate([1, 2], max_output_tokens=2), lambda: s.submit([1, 2], max_output_tokens=2),
                 lambda: s.stream_generate([1, 2], max_output_tokens=2)):
        with pytest.raises(ValueError) as e:
            call()
        assert e.value.args == ("embedding models produce embeddings, not text generation",)
        assert not isinstance(e.value, zo.EngineError)
    assert s.step()["request_active_records"] == 0
    assert len(s.embed([1, 2, 3])) == width
    s.close()
