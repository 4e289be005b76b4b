"""The developer tools' command lines: --help prints the usage line on standard output and exits
0, and an option or section a tool does not know prints the usage on standard error and exits 2
before any benchmark runs (an unknown word must not be ignored or start a run)."""
import os
import subprocess

import pytest

TOOLS = os.environ.get("ZO_TOOLS_DIR", "")

# tool, path below the tools build folder, an argument it must refuse
CASES = [
    ("bench_kernels", "bench_kernels", "--no-such-option"),
    ("bench_kernels", "bench_kernels", "qmmx"),
    ("bench_convert", "bench_convert", "--no-such-option"),
    ("bench_convert", "bench_convert", "--runs"),
    ("bench_ops", "bench_ops", "--no-such-option"),
    ("bench_decode", "bench_decode", "--no-such-option"),
    ("bench_batched", "bench_batched", "--no-such-option"),
    ("bench_prefix_cache", "bench_prefix_cache", "--no-such-option"),
    ("bench_embed", "bench_embed", "--no-such-option"),
    ("int8_quality", "int8_quality", "--no-such-option"),
    ("quantize_checkpoint", "quantize_checkpoint", "--no-such-option"),
    ("make_test_pack", "test_pack/make_test_pack", "--no-such-option"),
]


def tool_path(rel):
    path = os.path.join(TOOLS, rel)
    if not os.path.isfile(path):
        pytest.skip(f"{path} is not built")
    return path


@pytest.mark.parametrize("name,rel", sorted({(n, r) for n, r, _ in CASES}))
@pytest.mark.parametrize("flag", ["--help", "-h"])
def test_help_prints_usage_and_succeeds(name, rel, flag):
    out = subprocess.run([tool_path(rel), flag], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(f"usage: {name}"), out.stdout
    assert out.stderr == ""


@pytest.mark.parametrize("name,rel,bad", CASES)
def test_unknown_argument_is_refused_with_usage(name, rel, bad):
    out = subprocess.run([tool_path(rel), bad], capture_output=True, text=True, timeout=120)
    assert out.returncode == 2, out.stdout + out.stderr
    assert f"usage: {name}" in out.stderr
    assert out.stdout == "", "the benchmark ran: " + out.stdout


def test_quantize_checkpoint_leaves_a_folder_that_holds_files_alone(tmp_path):
    # Writing into a folder that already holds a model would mix two checkpoints' files.
    out = tmp_path / "out"
    out.mkdir()
    (out / "model.safetensors").write_bytes(b"kept")
    snapshot = tmp_path / "snapshot"
    snapshot.mkdir()
    r = subprocess.run([tool_path("quantize_checkpoint"), "--snapshot", str(snapshot), "--out", str(out)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r.stdout + r.stderr
    assert "is not empty" in r.stderr
    assert sorted(p.name for p in out.iterdir()) == ["model.safetensors"]
    assert (out / "model.safetensors").read_bytes() == b"kept"
