#!/usr/bin/env python3
"""Checks where an MTP draft-head sidecar came from (run by `zo-engine convert-korve` and
`zo-engine download-mtp` after the sidecar was prepared).

    check_mtp_sidecar_provenance.py SIDECAR_DIR --json [--fair-base-only]

On success it prints one JSON document and exits 0. Provenance checks are not supported yet:
the arguments are checked and the run is refused with exit status 1.
"""

import argparse
import sys


def main(argv):
    parser = argparse.ArgumentParser(prog="check_mtp_sidecar_provenance.py")
    parser.add_argument("sidecar_dir")
    parser.add_argument("--json", action="store_true")
    parser.add_argument("--fair-base-only", action="store_true")
    args = parser.parse_args(argv)
    sys.stderr.write(
        "check_mtp_sidecar_provenance.py: checking the provenance of %s is not supported yet\n" % args.sidecar_dir)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
