"""Fixtures of the Python module tests: a generated model pack and native sessions on it."""

import os
import subprocess

import pytest

# This host is not a supported MLX host; the engine runs here only with the override.
os.environ["ZO_ALLOW_UNSUPPORTED_HOST"] = "1"

from zo_engine import _zo_engine as zo  # noqa: E402


@pytest.fixture(scope="session")
def pack_dir(tmp_path_factory):
    out = tmp_path_factory.mktemp("zo-python") / "pack"
    tool = os.environ.get("ZO_MAKE_TEST_PACK")
    assert tool, "ZO_MAKE_TEST_PACK must name the make_test_pack program"
    subprocess.run([tool, "--out", str(out), "--layers", "1"], check=True)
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
