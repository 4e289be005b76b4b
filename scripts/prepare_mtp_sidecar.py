#!/usr/bin/env python3
"""Prepares a Korve MTP draft-head sidecar for a base model (run by `zo-engine convert-korve`
and `zo-engine download-mtp`).

    prepare_mtp_sidecar.py --hf-repo SOURCE --base BASE --mtp-depth-max N --group-size N
                           [--output DIR] [--quantize 4|8]

On success it prints "Output dir: DIR" and exits 0. Extracting and quantising the MTP head is
not supported yet: the arguments are checked and the run is refused with exit status 1.
"""

import argparse
import sys


def main(argv):
    parser = argparse.ArgumentParser(prog="prepare_mtp_sidecar.py")
    parser.add_argument("--hf-repo", required=True)
    parser.add_argument("--base", required=True)
    parser.add_argument("--mtp-depth-max", required=True, type=int)
    parser.add_argument("--group-size", required=True, type=int)
    parser.add_argument("--output")
    parser.add_argument("--quantize", choices=["4", "8"])
    args = parser.parse_args(argv)
    sys.stderr.write(
        "prepare_mtp_sidecar.py: preparing an MTP sidecar for %s from %s is not supported yet\n"
        % (args.base, args.hf_repo))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
