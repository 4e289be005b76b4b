"""Fixtures of the zo-engine command tests: the built program, a fake model hub and an
environment that points the program and its download helper at them."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from fake_hub import FakeHub  # noqa: E402


def _required(name):
    value = os.environ.get(name)
    assert value, "%s must name a built program (set by CTest)" % name
    return value


@pytest.fixture(scope="session")
def zo_engine():
    return _required("ZO_ENGINE_BIN")


@pytest.fixture
def hub():
    h = FakeHub()
    yield h
    h.close()


@pytest.fixture
def env(tmp_path, hub):
    e = {k: v for k, v in os.environ.items()
         if not k.startswith(("HF_", "ZO_ENGINE_")) and k not in ("ZO_ALLOW_UNSUPPORTED_HOST", "ZO_HOST_CPUINFO")}
    e.pop("XDG_CACHE_HOME", None)
    e["HOME"] = str(tmp_path / "home")
    e["HF_HUB_CACHE"] = str(tmp_path / "hub-cache")
    e["HF_ENDPOINT"] = hub.url
    e["ZO_ENGINE_PYTHON"] = sys.executable
    e["ZO_ENGINE_BIN"] = os.environ.get("ZO_ENGINE_BIN", "")
    e["PYTHONDONTWRITEBYTECODE"] = "1"
    return e


@pytest.fixture
def run(zo_engine, env):
    def _run(*args, extra_env=None, timeout=120):
        e = dict(env)
        e.update(extra_env or {})
        return subprocess.run([zo_engine, *args], env=e, capture_output=True, text=True, timeout=timeout)

    return _run


@pytest.fixture(scope="session")
def test_pack(tmp_path_factory):
    out = tmp_path_factory.mktemp("zo-cli") / "pack"
    subprocess.run([_required("ZO_MAKE_TEST_PACK"), "--out", str(out), "--layers", "1"], check=True)
    return str(out)


@pytest.fixture(scope="session")
def hub_checkpoint(tmp_path_factory):
    """The same kind of pack as a plain hub checkpoint (config.json, no manifest)."""
    out = tmp_path_factory.mktemp("zo-cli") / "hub-checkpoint"
    subprocess.run([_required("ZO_MAKE_TEST_PACK"), "--out", str(out), "--layers", "1", "--hub"], check=True)
    return str(out)
