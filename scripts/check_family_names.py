#!/usr/bin/env python3
"""Fails when code outside a family's own files compares a model-family name as a string.

Generic code asks the family's traits (core::FamilyTraits in the architecture registry, or
core::ConversionTraits for checkpoint spellings) instead of comparing names, so that a new
family is one registry row plus its own files. A comparison is a quoted literal that starts with
a family stem used with ==, !=, starts_with, rfind, find, contains or a case-insensitive equality.

Allowed places: the registry and conversion tables, files named after a family (their own
checks of their own checkpoint spellings), src/model/families/, tests, and the few literals in
ALLOWED below that only look like family names.

    python3 scripts/check_family_names.py        # lists offending lines, exits 1 if any
"""
import pathlib
import re
import subprocess
import sys

STEMS = ("qwen", "gemma", "llama", "deepseek", "glm", "mistral", "mixtral", "minicpm", "nemotron", "whisper",
         "gpt_oss", "hy_v3", "minimax", "raro_viderev", "unlimited_ocr", "diffusion_gemma", "embeddinggemma")
STEM = "(?:" + "|".join(STEMS) + ")"
# Family names are lower case with digits and underscores; "llama_cpp..." names the backend.
LIT = r'"(?!llama_cpp)' + STEM + r'[a-z0-9_]*"'
PATTERNS = [
    re.compile(r"[=!]=\s*" + LIT),
    re.compile(LIT + r"\s*[=!]="),
    re.compile(r"(?:starts_with|ends_with|rfind|find|contains)\(\s*" + LIT),
    re.compile(r"(?:iequals|equals_ignore_ascii_case)\([^;]*" + LIT),
]

# Files whose name carries a family stem are that family's own files.
OWN_FILE = re.compile(STEM + r"|deraz|korve|ocr", re.IGNORECASE)
ALLOWED_DIRS = ("src/model/families/", "src/core/convert/")
ALLOWED_FILES = ("src/core/manifest/architecture_registry.cpp", "src/core/manifest/architecture_registry.h")

# Literals that look like family names but are not (path, literal): each says what it is.
ALLOWED = {
    ("src/model/config/model_config.cpp", '"llama3"'),  # a rope_scaling type
    ("src/model/config/model_config_groups.cpp", '"deepseek_yarn"'),  # a rope_scaling type
    ("src/model/speculation/ngram_table.cpp", '"llama"'),  # an n-gram policy variant
    ("src/core/manifest/validate.cpp", '"qwen4_exp_weight_layout_unknown"'),  # a blocker code
    ("src/server/config/artifacts.cpp", '"qwen38"'),  # a model-id label
    ("src/server/config/artifacts.cpp", '"qwen3"'),  # model-id inference from config.json's model_type
    ("src/server/templates/render.cpp", '"qwen3"'),  # a model id
    ("src/server/lifecycle/model_load.cpp", '"gemma"'),  # a published model name
    ("src/server/openai/request_build.cpp", '"gemma4"'),  # config.json's model_type spelling
    ("src/python/convert.cpp", '"qwen3_vl"'),  # multimodal payload kinds
    ("src/python/convert.cpp", '"minicpm_v46"'),
    ("src/python/convert.cpp", '"nemotron_omni"'),
    ("src/python/convert.cpp", '"gemma4_unified"'),
}


def allowed_file(path: str) -> bool:
    if path.endswith("_test.cpp") or path.startswith(ALLOWED_DIRS) or path in ALLOWED_FILES:
        return True
    return OWN_FILE.search(pathlib.PurePosixPath(path).stem) is not None


def main() -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    files = subprocess.run(["git", "ls-files", "--", "src/*.cpp", "src/*.h"], cwd=root, check=True,
                           capture_output=True, text=True).stdout.split()
    bad = []
    for path in files:
        if allowed_file(path):
            continue
        for number, line in enumerate((root / path).read_text(encoding="utf-8").splitlines(), 1):
            code = line.split("//", 1)[0]
            for pattern in PATTERNS:
                for match in pattern.finditer(code):
                    literal = re.search(LIT, match.group(0)).group(0)
                    if (path, literal) not in ALLOWED:
                        bad.append(f"{path}:{number}: {line.strip()}")
    for line in dict.fromkeys(bad):
        print(line)
    if bad:
        print("family names compared outside the registry: ask core::FamilyTraits (or add the family's own file)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
