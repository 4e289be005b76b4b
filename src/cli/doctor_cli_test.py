"""zo-engine doctor with a stand-in zo-engine-bench: the readiness report as text and JSON on
this Linux host (the CPU array runtime's), the host probe through fake macOS system programs, and the argument rules; and
once over the real zo-engine-bench built beside it."""

import json
import os
import shutil
import stat
import subprocess

import pytest

UNSUPPORTED_HOST_REPORT = {
    "schema_version": "zo.engine_bench.doctor.v1",
    "status": "not_ready",
    "mlx_runtime_ready": False,
    "issues": ["unsupported host: the native runtime needs Apple silicon"],
    "host": {"supported_mlx_runtime": False, "detected_soc": "unknown", "os": "linux", "arch": "x86_64"},
    "metal_toolchain": {"fully_available": False},
    "runtime_assets": {"status": "missing"},
    "workflow": {"mode": "source_checkout", "cwd": "/src"},
    "model_artifacts": {"status": "unknown", "selected": False},
}


def write_script(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)
    return str(path)


@pytest.fixture
def bench(tmp_path):
    """A zo-engine-bench that answers --help, records its arguments and prints $FAKE_BENCH_OUT."""
    log = tmp_path / "bench-args"
    script = write_script(tmp_path / "zo-engine-bench", """#!/bin/sh
[ "$1" = "--help" ] && exit 0
printf '%%s\\n' "$@" > %s
printf '%%s' "$FAKE_BENCH_OUT"
[ -n "$FAKE_BENCH_ERR" ] && printf '%%s' "$FAKE_BENCH_ERR" >&2
exit ${FAKE_BENCH_STATUS:-0}
""" % log)
    server = write_script(tmp_path / "zo-engine-server", "#!/bin/sh\nexit 0\n")
    return {"ZO_ENGINE_BENCH": script, "ZO_ENGINE_SERVER": server, "log": log}


def doctor(run, bench, *args, report=UNSUPPORTED_HOST_REPORT, out=None, **extra):
    env = {"ZO_ENGINE_BENCH": bench["ZO_ENGINE_BENCH"], "ZO_ENGINE_SERVER": bench["ZO_ENGINE_SERVER"],
           "FAKE_BENCH_OUT": out if out is not None else json.dumps(report)}
    env.update(extra)
    return run("doctor", *args, extra_env=env)


def test_text_report_on_this_host_is_the_cpu_runtimes(run, bench):
    """On Linux the engine serves on its CPU array runtime: the benchmark report's Metal and
    Apple-host findings do not apply, and this processor has the features that runtime needs."""
    r = doctor(run, bench)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[:7] == ["De Durevo doctor", "", "Result: ready", "", "Install:", "  version: 7.7.0",
                         "  mode: source_checkout"]
    assert lines[7].startswith("  host: linux ") and lines[7].endswith(" (x86_64)")
    assert lines[8].endswith(" GiB") and lines[9] != "  CPU cores: unknown"
    checks = lines[lines.index("Checks:") + 1: lines.index("Checks:") + 7]
    assert checks == [
        "  server_binary: pass - %s ok" % bench["ZO_ENGINE_SERVER"],
        "  bench_binary: pass - %s ok" % bench["ZO_ENGINE_BENCH"],
        "  host: pass - CPU array runtime: AVX2, FMA and F16C present (linux/x86_64)",
        "  metal_toolchain: not_applicable - not applicable on this host: the CPU array runtime needs no Metal "
        "compiler or metallib",
        "  mlx_runtime: pass - CPU array runtime ready",
        "  model: unknown (selected: false, path: none)",
    ]
    assert "Issues:\n  none\n" in r.stdout
    assert r.stdout.endswith("Next:\n  zo-engine serve qwen36-35b --port 31418\n  zo-engine models list\n\n"
                             "More details: zo-engine-bench doctor\n")
    assert bench["log"].read_text() == "doctor\n--json\n"


def test_json_report(run, bench):
    r = doctor(run, bench, "--json", "--mlx-model-artifacts-dir", "-m1", "--mlx-model-artifacts-dir", "/m2")
    assert r.returncode == 0
    report = json.loads(r.stdout)
    assert report["schema_version"] == "zo.engine.doctor.v1"
    assert report["result"] == "ready" and report["ready_for"] == ["serve", "python_sdk"]
    assert report["source"] == {"details_command": "zo-engine-bench doctor --json", "schema_version":
                                "zo.engine_bench.doctor.v1", "status": "not_ready"}
    host = report["host"]
    assert host["os"] == "linux" and host["ram_bytes"] > 0 and host["ram_gib"] == host["ram_bytes"] // 2**30
    assert host["cpu_cores"]["logical"] >= 1 and host["gpu_cores"] is None
    assert bench["log"].read_text() == "doctor\n--json\n--mlx-model-artifacts-dir\n-m1\n--mlx-model-artifacts-dir\n/m2\n"


def test_ready_whatever_the_metal_status(run, bench):
    """The benchmark report's Metal status, bring-up only included, does not decide on this host."""
    ready = dict(UNSUPPORTED_HOST_REPORT, status="ready", mlx_runtime_ready=True,
                 model_artifacts={"status": "ready", "selected": True, "path": "/models/m"})
    r = doctor(run, bench, report=ready)
    assert r.returncode == 0
    assert "  model: ready (selected: true, path: /models/m)" in r.stdout
    assert "Next:\n  zo-engine serve /models/m --port 31418\n" in r.stdout
    for status in ("bringup_only", "not_ready", "unknown"):
        r = doctor(run, bench, "--json", report=dict(UNSUPPORTED_HOST_REPORT, status=status))
        assert r.returncode == 0 and json.loads(r.stdout)["result"] == "ready", status


def test_host_probe_through_the_macos_programs(run, bench, tmp_path):
    fake_bin = tmp_path / "fake-bin"
    fake_bin.mkdir()
    write_script(fake_bin / "sw_vers", '#!/bin/sh\n[ "$1" = -productVersion ] && echo 15.1 || echo 24B83\n')
    write_script(fake_bin / "sysctl", """#!/bin/sh
case "$2" in
  hw.memsize) echo 68719476736 ;;
  hw.physicalcpu) echo +12 ;;
  hw.logicalcpu) echo 12 ;;
  hw.perflevel0.name) echo Performance ;;
  hw.perflevel0.physicalcpu) echo 8 ;;
  hw.perflevel1.name) echo Efficiency ;;
  hw.perflevel1.physicalcpu) echo 4 ;;
  *) exit 1 ;;
esac
""")
    write_script(fake_bin / "system_profiler", """#!/bin/sh
if [ "$1" = SPHardwareDataType ]; then
  printf 'Hardware:\\n  Chip: Apple M4 Pro\\n  Total Number of Cores: 12 (8 Performance and 4 Efficiency)\\n'
  printf '  Memory: 64 GB\\n'
else
  printf 'Graphics:\\n  Total Number of Cores: 20\\n'
fi
""")
    r = doctor(run, bench, "--json", PATH=str(fake_bin) + ":" + os.environ["PATH"])
    host = json.loads(r.stdout)["host"]
    assert host["os_version"] == "15.1" and host["os_build"] == "24B83"
    assert host["ram_bytes"] == 68719476736 and host["ram_gib"] == 64 and host["gpu_cores"] == 20
    assert host["cpu_cores"] == {"efficiency": 4, "logical": 12, "performance": 8, "physical": 12,
                                 "summary": "12 (8 Performance and 4 Efficiency)",
                                 "types": {"efficiency": 4, "performance": 8}}
    r = doctor(run, bench, PATH=str(fake_bin) + ":" + os.environ["PATH"])
    assert "  RAM: 64 GiB\n  CPU cores: 12 (8 Performance and 4 Efficiency)\n  GPU cores: 20\n" in r.stdout


HOST_PROBE_CASES = [
    # (sysctl answers as shell case arms, hardware report, display report, expected members)
    pytest.param(
        "hw.memsize) echo 68719476736; exit 1 ;;",
        "  Memory: 48 GiB\\n  Memory: 64 GB\\n  Total Number of Cores: 10 (4 Performance and 6 Efficiency)\\n",
        "  Total Number of Cores: 16\\n",
        {"ram_bytes": 51539607552, "ram_gib": 48, "gpu_cores": 16,
         "cpu": {"physical": 10, "performance": 4, "efficiency": 6, "summary": "10 (4 Performance and 6 Efficiency)",
                 "types": {"efficiency": 6, "performance": 4}}},
        id="a-value-with-status-1-is-no-answer-and-the-first-memory-line-and-summary-fill-in"),
    pytest.param(
        "hw.memsize) echo 17179869183 ;; hw.perflevel0.name) echo Performance ;; hw.perflevel0.physicalcpu) echo 8 ;;"
        " hw.perflevel1.name) echo Super Core ;; hw.perflevel1.physicalcpu) echo 2 ;;",
        "  Total Number of Cores: 10 (4 Performance and 6 Efficiency)\\n",
        "  Total Number of Cores: many\\n  Total Number of Cores: 16\\n",
        {"ram_bytes": 17179869183, "ram_gib": 15, "gpu_cores": None,
         "cpu": {"physical": 10, "performance": 8, "efficiency": None, "summary": "10 (4 Performance and 6 Efficiency)",
                 "types": {"performance": 8, "super_core": 2}}},
        id="levels-win-over-the-summary-and-a-word-for-the-gpu-count-is-null"),
    pytest.param(
        "hw.memsize) echo 1 ;;",
        "  Total Number of Cores: 10 (4 Performance\\n",
        "",
        {"ram_bytes": 1, "ram_gib": 0, "gpu_cores": None,
         "cpu": {"physical": 10, "performance": None, "efficiency": None, "summary": "10 (4 Performance", "types": {}}},
        id="a-summary-without-closing-parenthesis-gives-no-kinds"),
]


@pytest.mark.parametrize("sysctl_arms,hardware,displays,expected", HOST_PROBE_CASES)
def test_host_probe_rules(run, bench, tmp_path, sysctl_arms, hardware, displays, expected):
    fake_bin = tmp_path / "fake-bin"
    fake_bin.mkdir()
    write_script(fake_bin / "sysctl", '#!/bin/sh\ncase "$2" in\n  %s\n  *) exit 1 ;;\nesac\n' % sysctl_arms)
    write_script(fake_bin / "system_profiler", """#!/bin/sh
if [ "$1" = SPHardwareDataType ]; then printf '%s'; else printf '%s'; fi
""" % (hardware, displays))
    r = doctor(run, bench, "--json", PATH=str(fake_bin) + ":" + os.environ["PATH"])
    host = json.loads(r.stdout)["host"]
    for key in ("ram_bytes", "ram_gib", "gpu_cores"):
        assert host[key] == expected[key], key
    for key, value in expected["cpu"].items():
        assert host["cpu_cores"][key] == value, key


def test_bench_failures(run, bench, tmp_path, zo_engine):
    r = doctor(run, bench, FAKE_BENCH_STATUS="3", FAKE_BENCH_ERR="bench says no\n")
    assert r.returncode == 3 and r.stdout == "" and r.stderr == "bench says no\n"
    r = doctor(run, bench, out="")
    assert r.returncode == 2
    assert r.stderr == "zo-engine-bench doctor did not emit valid JSON: EOF while parsing a value at line 1 column 0" \
                       "\nstdout:\n\n"
    # A benchmark program that fails without a report: its output is no report, whatever its
    # status, and its own standard error is not shown.
    r = doctor(run, bench, out="", FAKE_BENCH_STATUS="3", FAKE_BENCH_ERR="bench says no\n")
    assert (r.returncode, r.stdout) == (2, "")
    assert r.stderr == "zo-engine-bench doctor did not emit valid JSON: EOF while parsing a value at line 1 column 0" \
                       "\nstdout:\n\n"
    # No benchmark program anywhere: a copy of zo-engine with no siblings and an empty PATH.
    lone = tmp_path / "lone"
    lone.mkdir()
    shutil.copy(zo_engine, lone / "zo-engine")
    r = subprocess.run([str(lone / "zo-engine"), "doctor"], env={"PATH": str(lone), "HOME": str(tmp_path)},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 2
    assert r.stderr == "failed to run zo-engine-bench: No such file or directory (os error 2)\n"


def test_arguments(run, bench):
    r = doctor(run, bench, "-h", "--bogus")
    assert r.returncode == 0 and r.stdout.startswith("Usage:\n  zo-engine doctor [--json]")
    for args, message in [(["--bogus", "-h"], "unknown doctor option: --bogus"),
                          (["--mlx-model-artifacts-dir"], "--mlx-model-artifacts-dir requires a value"),
                          (["x"], "doctor does not accept positional arguments"),
                          ([""], "doctor does not accept positional arguments")]:
        r = doctor(run, bench, *args)
        assert (r.returncode, r.stderr) == (2, message + "\n")
    r = doctor(run, bench, "--verbose", "--json", "--mlx-model-artifacts-dir", "/m", out="verbose report\n",
               FAKE_BENCH_STATUS="4")
    assert r.returncode == 4 and r.stdout == "verbose report\n"
    assert bench["log"].read_text() == "doctor\n--json\n--mlx-model-artifacts-dir\n/m\n"


def test_report_over_the_real_benchmark_program(run, test_pack, tmp_path):
    """The built zo-engine-bench beside zo-engine: both programs agree on the report's keys, and
    on this Linux host the readiness is the CPU runtime's, whatever the Metal checks found."""
    r = run("doctor", "--json", "--mlx-model-artifacts-dir", test_pack)
    assert r.returncode == 0, r.stderr
    report = json.loads(r.stdout)
    assert report["source"] == {"details_command": "zo-engine-bench doctor --json",
                                "schema_version": "zo.engine_bench.doctor.v1", "status": "not_ready"}
    assert report["install"]["mode"] in ("source_checkout", "installed_tools")
    assert report["result"] == "ready" and report["ready_for"] == ["serve", "python_sdk", "model_checks"]
    checks = {c["id"]: c for c in report["checks"]}
    assert checks["host"] == {"id": "host", "status": "pass",
                              "detail": "CPU array runtime: AVX2, FMA and F16C present (linux/x86_64)"}
    assert checks["metal_toolchain"]["status"] == "not_applicable"
    assert checks["mlx_runtime"] == {"id": "mlx_runtime", "status": "pass", "detail": "CPU array runtime ready"}
    assert checks["model"] == {"id": "model", "status": "ready", "selected": True, "path": test_pack}
    assert report["issues"] == []
    assert report["model_issues"] == [] and report["expert_stream"] is None
    assert report["next_actions"] == ["zo-engine serve %s --port 31418" % test_pack]
    # A directory without a manifest is reported by the benchmark program's checks.
    r = run("doctor", "--json", "--mlx-model-artifacts-dir", str(tmp_path))
    report = json.loads(r.stdout)
    assert report["model_issues"] == ["missing config.json", "missing model-manifest.json", "missing safetensors file"]
