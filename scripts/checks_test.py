"""The source checks of scripts/: they pass on the tree and catch each form they are there for."""
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import check_family_names  # noqa: E402
import check_layers  # noqa: E402


@pytest.mark.parametrize("script", ["check_family_names.py", "check_layers.py"])
def test_the_tree_passes(script):
    run = subprocess.run([sys.executable, str(HERE / script)], cwd=HERE.parent, capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr


GENERIC = "src/server/routes/planted.cpp"


@pytest.mark.parametrize("line", [
    'if (family == "qwen3") {}',  # the form caught before
    'if (family == "qwen3.5") {}',  # dots
    'if (id != "gpt-oss") {}',  # dashes
    'if ("Gemma4" == name) {}',  # capitals
    'if (name == "Qwen/Qwen3-8B") {}',  # a model id
    'if (base::starts_with(family, "llama4")) {}',  # a literal that is not the first argument
    'if (contains(base::ascii_lowercase(id), "deepseek_v4")) {}',  # nested call before it
    'if (has_any(l, {"qwen", "minicpm"})) {}',  # a literal list
    'for (std::string_view f : {"mistral", "glm"}) {}',  # a range-for over literals
    'if (f != std::optional<std::string>("whisper")) {}',  # a wrapped operand
    'if (base::equals_ignore_ascii_case(t,\n    "nemotron_h")) {}',  # arguments over two lines
])
def test_each_form_of_comparison_is_caught(line):
    assert len(check_family_names.offences(GENERIC, line + "\n")) == 1


@pytest.mark.parametrize("line", [
    'table.push_back({"qwen3", 0});',  # a table entry, not a comparison
    'fail("Whisper manifest is missing tensor " + name);',  # a message
    'if (backend == "llama.cpp" || kind == "llama_cpp_cli" || p == "llama-server") {}',  # the backend
    'return contains(label, "120b") ? "gpt-oss-120b" : "gpt-oss-20b";',  # results, not operands
    '// if (family == "qwen3") {}',  # a comment
    '/* starts_with(f, "gemma") */',
])
def test_texts_that_compare_no_family_pass(line):
    assert check_family_names.offences(GENERIC, line + "\n") == []


def test_a_file_named_after_a_family_is_checked_outside_the_family_folders():
    assert not check_family_names.allowed_file("src/server/routes/qwen_rules.cpp")
    assert not check_family_names.allowed_file("src/model/layers/gemma4_planted.cpp")
    assert check_family_names.allowed_file("src/model/families/gemma4_planted.cpp")
    assert check_family_names.allowed_file("src/server/routes/qwen_rules_test.cpp")


@pytest.mark.parametrize("path, include", [
    ("src/model/layers/planted.cpp", "array/ops.h"),  # the model reaches the runtime through mlx_sys
    ("src/server/routes/planted.cpp", "mlx_sys/stream.h"),  # programs reach the model through the sdk
    ("src/sdk/planted.h", "mlx_sys/stream.h"),
    ("src/bench/planted.cpp", "model/runner/runner.h"),
    ("src/python/planted.cpp", "model/expert_stream/stream_mode.h"),
    ("src/array/planted.cpp", "model/config/model_config.h"),  # upward
    ("src/core/planted.cpp", "mlx_sys/array.h"),
    ("src/model/layers/planted_kernel.cpp", "array/primitive.h"),  # the model reaches array through mlx_sys
])
def test_a_layer_skipping_include_fails(path, include):
    assert len(check_layers.file_offences(path, f'#include "{include}"\n')) == 1


@pytest.mark.parametrize("path, include", [
    ("src/model/layers/planted.cpp", "mlx_sys/ops.h"),
    ("src/server/routes/planted.cpp", "core/manifest/architecture_registry.h"),
    ("src/model/layers/planted_test.cpp", "array/kernels/quantized_int8.h"),  # a test reaches below
    ("src/server/app/e2e/planted.h", "sdk/session.h"),
    ("src/model/layers/planted.cpp", "hwy/highway.h"),  # not a library of src/
])
def test_allowed_includes_pass(path, include):
    assert check_layers.file_offences(path, f'#include "{include}"\n') == []


def test_a_listed_exception_passes(monkeypatch):
    monkeypatch.setattr(check_layers, "EXCEPTIONS", {("src/model/layers/planted.cpp", "array/primitive.h"): "why"})
    assert check_layers.file_offences("src/model/layers/planted.cpp", '#include "array/primitive.h"\n') == []
    assert len(check_layers.file_offences("src/model/layers/other.cpp", '#include "array/primitive.h"\n')) == 1


def test_an_edge_that_closes_a_cycle_fails(monkeypatch):
    edges = {k: set(v) for k, v in check_layers.EDGES.items()}
    edges["base"].add("model")
    monkeypatch.setattr(check_layers, "EDGES", edges)
    assert "base reaches itself through its edges" in check_layers.check_acyclic()
