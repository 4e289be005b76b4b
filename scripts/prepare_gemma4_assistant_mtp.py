#!/usr/bin/env python3
"""Pairs a Gemma 4 assistant model with its base model as an MTP drafter (run by
`zo-engine download-mtp` for the Gemma 4 targets).

    prepare_gemma4_assistant_mtp.py --target BASE_DIR --assistant ASSISTANT_DIR
        --target-model-id ID --assistant-model-id ID --max-depth N --output DIR

On success it prints "Output dir: DIR" and exits 0. Writing the drafter directory is not
supported yet: the arguments are checked and the run is refused with exit status 1.
"""

import argparse
import sys


def main(argv):
    parser = argparse.ArgumentParser(prog="prepare_gemma4_assistant_mtp.py")
    parser.add_argument("--target", required=True)
    parser.add_argument("--assistant", required=True)
    parser.add_argument("--target-model-id", required=True)
    parser.add_argument("--assistant-model-id", required=True)
    parser.add_argument("--max-depth", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    sys.stderr.write(
        "prepare_gemma4_assistant_mtp.py: pairing the assistant %s with %s is not supported yet\n"
        % (args.assistant_model_id, args.target_model_id))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
