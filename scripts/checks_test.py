"""The source checks of scripts/: they pass on the tree and catch each form they are there for."""
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import check_env_vars  # noqa: E402
import check_family_names  # noqa: E402
import check_layers  # noqa: E402
import check_link_layers  # noqa: E402
import check_unread_switches  # noqa: E402


@pytest.mark.parametrize("script",
                         ["check_env_vars.py", "check_family_names.py", "check_layers.py", "check_unread_switches.py"])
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


@pytest.mark.parametrize("path, include", [
    ("src/model/kv/planted.cpp", "model/forward/chunk_forward.h"),  # upward
    ("src/model/kv/planted.h", "model/runner/runner.h"),
    ("src/model/vision/planted.cpp", "model/ocr/ocr_planted.h"),  # a folder of the same layer
    ("src/model/families/qwen4_exp/planted.cpp", "model/families/gemma4/planted.h"),  # another family
    ("src/model/families/planted.cpp", "model/families/gemma4/planted.h"),  # a family folder is higher
    ("src/model/kv/blob/planted.cpp", "model/weights/model_weights.h"),  # a nested folder is its folder's
    ("src/model/fastpath/planted.cpp", "model/planted_folder/planted.h"),  # a folder in no layer
])
def test_a_model_include_against_the_layering_fails(path, include):
    assert len(check_layers.file_offences(path, f'#include "{include}"\n')) == 1


@pytest.mark.parametrize("path, include", [
    ("src/model/runner/planted.cpp", "model/kv/kv_cache.h"),  # downward, skipping layers
    ("src/model/kv/planted.cpp", "model/kv/blob/kv_blob_format.h"),  # its own folder
    ("src/model/families/gemma4/planted.cpp", "model/families/gemma4/planted.h"),
    ("src/model/families/gemma4/planted.cpp", "model/families/layer_planted.h"),  # the simple families
    ("src/model/kv/planted_test.cpp", "model/runner/runner.h"),  # a test reaches any folder
])
def test_a_model_include_down_the_layering_passes(path, include):
    assert check_layers.file_offences(path, f'#include "{include}"\n') == []


def test_a_listed_model_exception_passes(monkeypatch):
    monkeypatch.setattr(check_layers, "MODEL_EXCEPTIONS", {("src/model/kv/planted.cpp", "model/forward/a.h"): "why"})
    assert check_layers.file_offences("src/model/kv/planted.cpp", '#include "model/forward/a.h"\n') == []
    assert len(check_layers.file_offences("src/model/kv/other.cpp", '#include "model/forward/a.h"\n')) == 1
    assert check_layers.model_offences("src/model/forward/planted.cpp", '#include "model/kv/a.h"', listed=False) == []


def test_a_model_folder_outside_the_layers_or_in_two_fails(monkeypatch):
    assert check_layers.check_model_layers({"kv", "families/gemma4", "families/planted"}) == []
    assert check_layers.check_model_layers({"planted"}) == ["src/model/planted/ sits in no layer: add it to MODEL_LAYERS"]
    monkeypatch.setattr(check_layers, "MODEL_LAYERS", [["kv"], ["forward", "kv"]])
    assert check_layers.check_model_layers({"kv"}) == ["kv is named in more than one layer of MODEL_LAYERS"]


# Model libraries as the build declares them: name -> (folders, the model libraries it links).
LIBRARIES = {
    "lib_config": (["config", "sampling"], []),
    "lib_kv": (["kv"], ["lib_config"]),
    "lib_forward": (["forward"], ["lib_kv", "lib_config"]),
    "lib_runner": (["runner"], ["lib_forward", "lib_kv"]),
}


def test_model_libraries_linking_down_the_layering_pass():
    assert check_layers.check_model_libraries(LIBRARIES, {"config", "sampling", "kv", "forward", "runner"}) == []


@pytest.mark.parametrize("name, folders, deps, offence", [
    ("lib_kv", ["kv"], ["lib_config", "lib_forward"], "lib_kv links lib_forward of a higher layer"),
    ("lib_config", ["config", "sampling"], ["lib_profile"], "lib_config links lib_profile of its own layer"),
    ("lib_config", ["config", "kv"], [], "lib_config: its folders (config, kv) sit in different layers"),
    ("lib_config", ["config", "planted"], [], "lib_config: its folders (config, planted) are not all in MODEL_LAYERS"),
])
def test_a_model_library_against_the_layering_fails(name, folders, deps, offence):
    libraries = dict(LIBRARIES, lib_profile=(["profile"], []))
    libraries[name] = (folders, deps)
    bad = check_layers.check_model_libraries(libraries)
    assert any(line.startswith(offence) for line in bad), bad


def test_a_model_library_cycle_fails_unless_its_upward_edge_is_a_listed_exception(monkeypatch):
    libraries = dict(LIBRARIES, lib_forward=(["forward"], ["lib_kv", "lib_runner"]))
    monkeypatch.setattr(check_layers, "MODEL_EXCEPTIONS", {})
    bad = check_layers.check_model_libraries(libraries)
    assert "dependency cycle: lib_forward -> lib_runner -> lib_forward" in bad
    assert any(line.startswith("lib_forward links lib_runner of a higher layer") for line in bad)
    # The folder edge of a listed include allows the link, and the cycle through it.
    monkeypatch.setattr(check_layers, "MODEL_EXCEPTIONS", {("src/model/forward/a.cpp", "model/runner/b.h"): "why"})
    assert check_layers.check_model_libraries(libraries) == []
    # ... but no other link of those libraries, nor a cycle through that other link.
    libraries["lib_kv"] = (["kv"], ["lib_runner"])
    bad = check_layers.check_model_libraries(libraries)
    assert [line for line in bad if " links " in line and line.startswith("lib_")] == [
        line for line in bad if line.startswith("lib_kv links lib_runner of a higher layer")] != []
    assert "dependency cycle: lib_kv -> lib_runner -> lib_kv" in bad


def test_a_model_folder_with_sources_and_no_library_fails():
    assert check_layers.check_model_libraries(LIBRARIES, {"kv", "layers"}) == [
        "src/model/layers/ holds sources but no model library builds it"]


def test_the_model_libraries_are_read_as_the_build_passes_them():
    assert check_layers.parse_model_libraries(["a=kv:b,c", "b=config,sampling:", "c=fastpath:"]) == {
        "a": (["kv"], ["b", "c"]), "b": (["config", "sampling"], []), "c": (["fastpath"], [])}


def archive(folder: pathlib.Path, name: str, source: str) -> pathlib.Path:
    """lib<name>.a of one object compiled from the C source, in folder."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.c").write_text(source)
    subprocess.run(["cc", "-c", f"{name}.c", "-o", f"{name}.o"], cwd=folder, check=True)
    subprocess.run(["ar", "rcs", f"lib{name}.a", f"{name}.o"], cwd=folder, check=True)
    return folder / f"lib{name}.a"


# low calls a function only high defines; high calls low's own function, which is a downward use.
LOW = "int high_fn(void);\nint low_fn(void) { return 1; }\nint low_calls(void) { return high_fn(); }\n"
HIGH = "int low_fn(void);\nint high_fn(void) { return low_fn() + 1; }\n"
BOTH = "int high_fn(void) { return 2; }\n"  # a lower library that also defines high_fn


@pytest.fixture
def archives(tmp_path):
    return {name: check_link_layers.archive_symbols(archive(tmp_path, name, src))
            for name, src in (("low", LOW), ("high", HIGH), ("both", BOTH))}


@pytest.mark.parametrize("order, edges", [
    (["low", "high"], {("low", "high"): ["high_fn"]}),  # the upward call
    (["high", "low"], {("high", "low"): ["low_fn"]}),  # the same archives layered the other way
    (["both", "low", "high"], {}),  # a lower library defines the symbol too: no edge
    (["low", "both", "high"], {("low", "both"): ["high_fn"], ("low", "high"): ["high_fn"]}),  # two definers above
])
def test_a_symbol_only_a_higher_library_defines_is_an_upward_edge(archives, order, edges):
    symbols = {name: archives[name] for name in order}
    assert check_link_layers.upward_edges(symbols, check_link_layers.layered(order)) == edges


def test_an_archive_keeps_its_own_symbols_and_drops_what_it_defines(tmp_path):
    defined, undefined = check_link_layers.archive_symbols(archive(tmp_path, "low", LOW))
    assert {"low_fn", "low_calls"} <= defined and undefined == {"high_fn"}


@pytest.mark.parametrize("edges, allowed, offence", [
    ({("a", "b"): ["f"]}, {}, "a -> b: upward edge not in ALLOWED"),
    ({}, {("a", "b"): "why"}, "a -> b: allowed edge no symbol takes any more"),
])
def test_an_edge_off_the_list_or_a_stale_listed_edge_fails(edges, allowed, offence):
    bad = check_link_layers.check(edges, allowed)
    assert len(bad) == 1 and bad[0].startswith(offence), bad


def test_listed_edges_pass():
    assert check_link_layers.check({("a", "b"): ["f", "g"]}, {("a", "b"): "why"}) == []


def test_the_archives_of_a_build_take_the_layers_of_their_folders(tmp_path):
    root, build = tmp_path / "root", tmp_path / "build"
    (root / "src" / "model").mkdir(parents=True)
    (root / "src" / "model" / "CMakeLists.txt").write_text(
        "zo_model_library(zo_model_kv FOLDERS kv DEPS zo_model_config)\n"
        "zo_model_library(zo_model_runner FOLDERS runner\n                 DEPS zo_model_kv)\n")
    archive(build / "src" / "model", "zo_model_kv", LOW)
    archive(build / "src" / "model", "zo_model_runner", HIGH)
    archive(build / "src" / "model" / "kv" / "blob", "zo_kv_blob", BOTH)
    archive(build / "src" / "base", "zo_base", "int base_fn(void) { return 0; }\n")
    archive(build / "src" / "sdk", "zo_sdk", "int sdk_fn(void) { return 0; }\n")
    archive(build / "src" / "model", "zo_model_test_util", "int t(void) { return 0; }\n")  # tests: not read
    libraries = check_link_layers.build_libraries(build, root)
    assert {n: (f, r) for n, (f, r, _) in libraries.items()} == {
        "zo_base": ("base", None), "zo_kv_blob": ("model", -1), "zo_sdk": ("sdk", None),
        "zo_model_kv": ("model", check_layers.model_rank("kv")),
        "zo_model_runner": ("model", check_layers.model_rank("runner"))}
    may_use = check_link_layers.table_may_use(libraries)
    assert [may_use("zo_model_kv", d) for d in ("zo_base", "zo_kv_blob", "zo_model_runner", "zo_sdk")] == [
        True, True, False, False]
    assert may_use("zo_model_runner", "zo_model_kv") and not may_use("zo_base", "zo_model_kv")
    symbols = {n: check_link_layers.archive_symbols(a) for n, (_, _, a) in libraries.items()}
    # zo_kv_blob, beneath the layers, defines high_fn too, so kv needs nothing from the runner.
    assert check_link_layers.upward_edges(symbols, may_use) == {}
    del symbols["zo_kv_blob"]
    assert check_link_layers.upward_edges(symbols, may_use) == {("zo_model_kv", "zo_model_runner"): ["high_fn"]}


DECLARED = {"ZO_KV_QUANT", "ZO_MLX_BATCHED_DECODE"}


@pytest.mark.parametrize("path, line", [
    ("src/model/kv/planted.cpp", 'const char* v = std::getenv("ZO_KV_QUANT");'),  # a raw read
    ("src/array/kernels/planted.cpp", 'if (getenv("HOME")) {}'),  # unqualified, not a variable of ours
    ("src/server/planted.h", 'auto v = secure_getenv("ZO_KV_QUANT");'),
    ("src/model/planted.cpp", 'auto v = base::env_var("ZO_MLX_PLANTED");'),  # read, not declared
    ("src/cli/planted.cpp", 'constexpr std::string_view kVar = "MLX_PLANTED_LIMIT";'),  # named for a reader
    ("tools/planted.cpp", 'if (base::env_flag("ZO_PLANTED")) {}'),
])
def test_a_raw_read_or_an_undeclared_variable_fails(path, line):
    assert len(check_env_vars.file_offences(path, line + "\n", DECLARED)) == 1


@pytest.mark.parametrize("path, line", [
    ("src/model/kv/planted.cpp", 'return base::env_bytes_now("ZO_KV_QUANT") == "0";'),  # declared
    ("src/base/env.cpp", 'const char* raw = std::getenv(key.c_str());'),  # the registry itself
    ("src/model/kv/planted_test.cpp", 'const char* saved = std::getenv("ZO_PLANTED");'),  # a test
    ("src/model/planted.cpp", '// base::env_flag("ZO_PLANTED") in a comment'),
    ("src/model/planted.cpp", '/* getenv("ZO_PLANTED") */'),
    ("src/model/planted.cpp", 'if (!n.starts_with("ZO_MLX_")) {}'),  # a prefix, not a variable
    ("src/model/planted.cpp", 'lines.push_back("ZO_MTP_DEBUG" + fields);'),  # a telemetry tag
])
def test_declared_reads_and_non_reads_pass(path, line):
    assert check_env_vars.file_offences(path, line + "\n", DECLARED) == []


def test_a_variable_declared_twice_or_no_longer_read_fails():
    assert check_env_vars.table_offences(["ZO_A"], ["ZO_A"], {"ZO_A"}) == [
        f"ZO_A is declared twice ({check_env_vars.SWITCH_TABLE}, {check_env_vars.ENV_TABLE})"]
    assert len(check_env_vars.table_offences([], ["ZO_GONE"], set())) == 1
    assert check_env_vars.table_offences(["ZO_A"], ["ZO_B"], {"ZO_B"}) == []


@pytest.mark.parametrize("row, bad", [
    ('ZO_ENV("ZO_A", kFlag, "off", "model/a.cpp")', False),
    ('// ZO_ENV("ZO_A", kBogus, "off", "model/a.cpp") in a comment', False),
    ('ZO_ENV("ZO_A", kBogus, "off", "model/a.cpp")', True),  # a kind the header does not list
    ('ZO_ENV("ZO_A", kFlag, off, "model/a.cpp")', True),  # a default that is not a text
    ('ZO_ENV("ZO_A", kFlag, "off")', True),  # no readers
    ('ZO_ENV("zo_a", kFlag, "off", "model/a.cpp")', True),  # not a variable of ours
])
def test_a_table_row_of_another_form_or_kind_fails(row, bad):
    assert len(check_env_vars.row_offences("// header\n" + row + "\n")) == (1 if bad else 0)


SWITCH_ROWS = [("my_knob_enabled", "ZO_MLX_MY_KNOB"), ("other_knob_enabled", "ZO_MLX_OTHER_KNOB")]


@pytest.mark.parametrize("sources, inert, expected", [
    (["if (fastpath::my_knob_enabled()) {}", 'base::env_flag("ZO_MLX_OTHER_KNOB");'], set(), []),
    (["if (fastpath::my_knob_enabled()) {}"], {"ZO_MLX_OTHER_KNOB"}, []),
    (["if (fastpath::my_knob_enabled()) {}"], set(), ["ZO_MLX_OTHER_KNOB"]),  # unread, unlisted
    (["if (fastpath::my_knob_enabled()) {}"], {"ZO_MLX_MY_KNOB", "ZO_MLX_OTHER_KNOB"}, ["ZO_MLX_MY_KNOB"]),  # read, listed
    (["my_knob_enabled_twice();"], {"ZO_MLX_OTHER_KNOB"}, ["ZO_MLX_MY_KNOB"]),  # a longer name is not a read
])
def test_unread_switches_are_listed_and_listed_ones_unread(sources, inert, expected):
    found = check_unread_switches.offences(SWITCH_ROWS, inert, sources)
    assert [line.split(" ", 1)[0] for line in found] == expected
