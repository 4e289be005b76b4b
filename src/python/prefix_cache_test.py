"""The disk prefix cache across processes: a second process on the same cache directory restores
the prompt's prefix from disk and generates exactly the tokens of the first."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

SCRIPT = """
import json, sys
from zo_engine import _zo_engine as zo
s = zo.Session("pack", mlx=True, mlx_model_artifacts_dir=sys.argv[1])
prompt = [(i * 37 + 11) % 250 for i in range(65)]
r = s.generate(prompt, max_output_tokens=6, ignore_eos=True)
s.close()
print(json.dumps({"tokens": r["output_tokens"], "decisions": r["route"].get("crossover_decisions", {})}))
"""


def hub_layout(src, dst):
    """A copy of the pack whose weight files link to digest-named blobs, as in a hub cache: the
    model then has an artifact fingerprint, which keys disk entries."""
    import hashlib

    shutil.copytree(src, dst)
    blobs = dst.parent / "blobs"
    blobs.mkdir()
    for f in dst.glob("*.safetensors"):
        digest = hashlib.sha256(f.read_bytes()).hexdigest()
        f.rename(blobs / digest)
        f.symlink_to(blobs / digest)


def run_once(pack, cache):
    env = dict(os.environ, ZO_MLX_PREFIX_CACHE_DIR=str(cache), ZO_MLX_PREFIX_CACHE_DISK_ADMISSION="always")
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(pack)], env=env, check=True, capture_output=True,
                         text=True, timeout=300)
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_a_restarted_process_restores_the_prefix_from_disk(pack_dir, tmp_path):
    pack = tmp_path / "hub" / "pack"
    hub_layout(pathlib.Path(pack_dir), pack)
    cache = tmp_path / "prefix-cache"
    first = run_once(pack, cache)
    assert first["decisions"].get("zo_mlx_prefix_cache_disk_store_enqueued") == 1
    assert any(p.suffix == ".zokv" for p in cache.iterdir())
    second = run_once(pack, cache)
    assert second["tokens"] == first["tokens"]
    assert second["decisions"].get("zo_mlx_prefix_cache_restore_source") == 3
    assert second["decisions"].get("zo_mlx_prefix_cache_disk_hits") == 1
    assert second["decisions"].get("zo_mlx_prefix_cache_reused_tokens") == 64
    assert (os.stat(cache).st_mode & 0o777) == 0o700
