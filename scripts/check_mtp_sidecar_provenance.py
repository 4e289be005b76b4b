#!/usr/bin/env python3
"""Checks where an MTP draft-head sidecar came from (run by `zo-engine convert-korve` and
`zo-engine download-mtp` after the sidecar was prepared).

    check_mtp_sidecar_provenance.py SIDECAR_DIR --json [--fair-base-only]

Checks, in order: mtp.safetensors is a readable safetensors file whose tensors all lie under
"mtp." and include the head's required entries; korve_runtime.json (when present) is a JSON
object with a usable depth and norm layout; a provenance record is present and the digests it
recorded match the files now on disk (zo_mtp_sidecar_provenance.json written by
prepare_mtp_sidecar.py, else a zoquant_mtp_sidecar_manifest.json export manifest); the base
model the record names still has the config.json it was prepared for. The head is a fair base
head when it was taken from a checkpoint of the very base model (byte-identical config.json);
with --fair-base-only that is required too.

Prints one JSON document ("zo.mtp_sidecar_provenance_check.v1"; a short text report without
--json) and exits 0 when every check passed, 1 otherwise, 2 for bad arguments.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

import zo_engine_mtp_helpers as h  # noqa: E402

PROG = "check_mtp_sidecar_provenance.py"


class Report:
    def __init__(self):
        self.checks = []

    def add(self, name, ok, detail):
        self.checks.append({"name": name, "ok": bool(ok), "detail": detail})
        return ok

    def ok(self):
        return all(c["ok"] for c in self.checks)


def check_sidecar(report, sidecar):
    if not os.path.isfile(sidecar):
        return report.add("sidecar", False, "mtp.safetensors is missing")
    try:
        tensors, _ = h.read_safetensors_header(sidecar)
    except h.HelperError as e:
        return report.add("sidecar", False, str(e))
    foreign = sorted(n for n in tensors if not n.startswith("mtp."))
    if foreign:
        return report.add("sidecar", False, "tensors outside the mtp. namespace: " + ", ".join(foreign[:5]))
    missing = h.missing_mtp_entries(tensors)
    if missing:
        return report.add("sidecar", False, "missing required tensors: " + ", ".join(missing))
    return report.add("sidecar", True, "%d tensors" % len(tensors))


def check_runtime(report, path):
    if not os.path.isfile(path):
        return report.add("runtime", True, "no korve_runtime.json; the engine uses its defaults")
    try:
        runtime = h.read_json(path)
    except (OSError, ValueError) as e:
        return report.add("runtime", False, "korve_runtime.json is not JSON: %s" % e)
    if not isinstance(runtime, dict):
        return report.add("runtime", False, "korve_runtime.json is not an object")
    depth = runtime.get("mtp_depth_max", 1)
    if not isinstance(depth, int) or isinstance(depth, bool) or depth < 1:
        return report.add("runtime", False, "mtp_depth_max is not a whole number of at least 1: %r" % (depth,))
    layout = runtime.get("mtp_norm_layout")
    if layout is not None and layout not in ("raw_hf_delta", "mlx_multiplier"):
        return report.add("runtime", False, "unknown mtp_norm_layout %r" % (layout,))
    return report.add("runtime", True, "depth %d, norm layout %s" % (depth, layout or "undeclared"))


def digest_matches(report, name, path, size, sha256):
    if not os.path.isfile(path):
        return report.add(name, False, "%s is missing" % os.path.basename(path))
    actual_size = os.path.getsize(path)
    if isinstance(size, int) and size != actual_size:
        return report.add(name, False, "%s has %d bytes, the record says %d" % (os.path.basename(path), actual_size,
                                                                                size))
    actual = h.sha256_file(path)
    if actual != sha256:
        return report.add(name, False, "%s has sha256 %s, the record says %s" % (os.path.basename(path), actual,
                                                                                   sha256))
    return report.add(name, True, "sha256 %s" % actual)


def check_zo_provenance(report, sidecar_dir, record, doc):
    if not isinstance(record, dict) or record.get("schema_version") != "zo.mtp_sidecar_provenance.v1":
        report.add("provenance", False, "zo_mtp_sidecar_provenance.json has an unknown schema")
        return False
    report.add("provenance", True, "prepared by %s" % record.get("created_by", "unknown"))
    output = record.get("output") if isinstance(record.get("output"), dict) else {}
    digest_matches(report, "sidecar_digest", os.path.join(sidecar_dir, "mtp.safetensors"), output.get("size_bytes"),
                   output.get("sha256"))
    runtime = record.get("runtime") if isinstance(record.get("runtime"), dict) else {}
    if runtime:
        digest_matches(report, "runtime_digest", os.path.join(sidecar_dir, "korve_runtime.json"), None,
                       runtime.get("sha256"))
    source = record.get("source") if isinstance(record.get("source"), dict) else {}
    base = record.get("base") if isinstance(record.get("base"), dict) else {}
    doc["source"] = source.get("ref")
    doc["base_model"] = base.get("ref")
    doc["quantize"] = record.get("quantize")
    doc["mtp_depth_max"] = record.get("mtp_depth_max")
    base_dir, base_sha = base.get("dir"), base.get("config_sha256")
    if isinstance(base_dir, str) and os.path.isfile(os.path.join(base_dir, "config.json")):
        now = h.sha256_file(os.path.join(base_dir, "config.json"))
        report.add("base_config", now == base_sha,
                   "the base model's config.json is unchanged" if now == base_sha
                   else "the base model's config.json changed since the sidecar was prepared")
    else:
        report.add("base_config", True, "base model directory not present here; not checked")
    src_sha = source.get("config_sha256")
    return bool(src_sha) and src_sha == base_sha


def check_export_manifest(report, sidecar_dir, manifest):
    output = manifest.get("output") if isinstance(manifest, dict) else None
    if not isinstance(output, dict) or manifest.get("role") != "mtp":
        return report.add("provenance", False, "zoquant_mtp_sidecar_manifest.json is not an MTP export manifest")
    name = output.get("path", "mtp.safetensors")
    if name != "mtp.safetensors":
        return report.add("provenance", False, "the export manifest describes %r, not mtp.safetensors" % (name,))
    report.add("provenance", True, "export manifest %s" % manifest.get("schema_version", "unknown"))
    return digest_matches(report, "sidecar_digest", os.path.join(sidecar_dir, name), output.get("size_bytes"),
                          output.get("sha256"))


def main(argv):
    parser = argparse.ArgumentParser(prog=PROG)
    parser.add_argument("sidecar_dir")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--fair-base-only", action="store_true")
    args = parser.parse_args(argv)
    sidecar_dir = os.path.abspath(os.path.expanduser(args.sidecar_dir))
    report = Report()
    doc = {"schema_version": "zo.mtp_sidecar_provenance_check.v1", "sidecar_dir": sidecar_dir}
    fair = False
    if not os.path.isdir(sidecar_dir):
        report.add("sidecar", False, "%s is not a directory" % sidecar_dir)
    else:
        check_sidecar(report, os.path.join(sidecar_dir, "mtp.safetensors"))
        check_runtime(report, os.path.join(sidecar_dir, "korve_runtime.json"))
        zo_record = os.path.join(sidecar_dir, "zo_mtp_sidecar_provenance.json")
        export = os.path.join(sidecar_dir, "zoquant_mtp_sidecar_manifest.json")
        try:
            if os.path.isfile(zo_record):
                fair = check_zo_provenance(report, sidecar_dir, h.read_json(zo_record), doc)
            elif os.path.isfile(export):
                check_export_manifest(report, sidecar_dir, h.read_json(export))
            else:
                report.add("provenance", False, "no provenance record (zo_mtp_sidecar_provenance.json or "
                                                "zoquant_mtp_sidecar_manifest.json)")
        except (OSError, ValueError) as e:
            report.add("provenance", False, "unreadable provenance record: %s" % e)
    doc["fair_base"] = fair
    if args.fair_base_only:
        report.add("fair_base", fair, "the head comes from the base model's own checkpoint" if fair
                   else "the head does not come from the base model's own checkpoint")
    doc["checks"] = report.checks
    doc["ok"] = report.ok()
    doc["status"] = "ok" if doc["ok"] else "failed"
    if args.json:
        sys.stdout.write(json.dumps(doc, indent=2, sort_keys=True) + "\n")
    else:
        for c in report.checks:
            sys.stdout.write("%s %s: %s\n" % ("ok  " if c["ok"] else "FAIL", c["name"], c["detail"]))
        sys.stdout.write("fair_base: %s\n" % ("yes" if fair else "no"))
    return 0 if doc["ok"] else 1


if __name__ == "__main__":
    sys.exit(h.run_main(PROG, main, sys.argv[1:]))
