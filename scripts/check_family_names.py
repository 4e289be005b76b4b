#!/usr/bin/env python3
"""Fails when code outside a family's own files compares a model-family name as a string.

Generic code asks the family's traits (core::FamilyTraits in the architecture registry, the
capability-named traits of model::ModelConfig, or core::ConversionTraits for checkpoint
spellings) instead of comparing names, so that a new family is one registry row plus its own
files. A family literal is a quoted text that starts with a family stem in any letter case and
spelling ("qwen3", "Qwen3.5", "gpt-oss", "GEMMA-4", "Qwen/Qwen3-8B"). It is compared when it is

- an operand of == or != (also as std::optional<std::string>("...")),
- any argument of starts_with, ends_with, find, rfind, contains, has, has_any, iequals,
  equals_ignore_ascii_case and the like (so also has_any(l, {"qwen", ...})),
- an element of the literal list a range-for walks (for (auto f : {"qwen", "gemma"})).

Allowed places: the registry and conversion tables, src/model/families/, tests, the files in
FAMILY_FILES (a family's own files that still live in a generic folder, each listed with its
family), the files in MODEL_ID_RULES, which match model ids rather than families, and the few
literals in ALLOWED below that only look like family names. A file named after a family
elsewhere is checked like any other.

    python3 scripts/check_family_names.py            # lists offending lines, exits 1 if any
    python3 scripts/check_family_names.py FILE...    # checks just these files (paths as given)
"""
import pathlib
import re
import sys

from check_common import ROOT, strip_comments, tracked_files

STEMS = ("qwen", "gemma", "llama", "deepseek", "glm", "mistral", "mixtral", "minicpm", "nemotron", "whisper",
         "gpt[-_]?oss", "hy[-_]v3", "minimax", "raro[-_]viderev", "unlimited[-_]ocr", "diffusion[-_]?gemma",
         "embedding[-_]?gemma")
STEM = "(?:" + "|".join(STEMS) + ")"
# "llama.cpp", "llama_cpp...", "llama-server" and "llama-cli" name the delegated backend and its
# programs, not a family.
BACKEND = r"llama(?:[-_.]?cpp|[-_]server|[-_]cli)"
LIT = re.compile(r'"(?!(?i:' + BACKEND + r'))(?i:' + STEM + r')[A-Za-z0-9_.\-/:]*"')
CALLS = ("starts_with", "ends_with", "rfind", "find", "contains", "has", "has_any", "iequals",
         "equals_ignore_ascii_case", "istarts_with", "icontains", "any_of", "compare", "count")
CALL = re.compile(r"\b(?:" + "|".join(CALLS) + r")\s*\(")
EQ_BEFORE = re.compile(r"[=!]=\s*(?:[\w:<>]+\s*[({]\s*)?$")
EQ_AFTER = re.compile(r"^\s*[)}]?\s*[=!]=")
RANGE_FOR = re.compile(r"\bfor\s*\([^;{}]*?:\s*\{")

ALLOWED_DIRS = ("src/model/families/", "src/core/convert/")
ALLOWED_FILES = ("src/core/manifest/architecture_registry.cpp", "src/core/manifest/architecture_registry.h")

# A family's own files that still live in a generic folder: their comparisons check their own
# family's spellings (file -> the family). A file named after a family elsewhere is checked.
FAMILY_FILES = {
    "src/core/manifest/validate_qwen4_exp.cpp": "qwen4_exp",
    "src/core/manifest/validate_whisper.cpp": "whisper",
    "src/core/multimodal/gemma4_processor.cpp": "gemma4",
    "src/model/vision/nemotron_omni.cpp": "nemotron_h_nano_omni",
    "src/model/vision/qwen3_vl_weights.cpp": "qwen3_vl",
    "src/model/whisper/whisper_model.cpp": "whisper",
    "src/server/openai/minicpm_v46_prompt.cpp": "minicpm_v46",
    "src/server/openai/nemotron_omni_prompt.cpp": "nemotron_h_nano_omni",
    "src/server/openai/qwen3_vl_prompt.cpp": "qwen3_vl",
    "src/server/openai/qwen_tools.cpp": "qwen3",
}

# Files whose family-looking comparisons read a model id or profile key, not a family: each
# says what it matches.
MODEL_ID_RULES = {
    "src/server/templates/chat_template.cpp": "the chat template chosen from the model id's words",
    "src/server/templates/render.cpp": "the assistant prefix chosen from the model id's words",
    "src/server/config/artifacts.cpp": "model ids inferred from a pack's label and config.json model_type",
    "src/cli/profiles.cpp": "model profile keys",
    "src/cli/mtp.cpp": "MTP target aliases and pairs",
    "src/cli/tui/models.cpp": "model ids the terminal UI groups",
}

# Literals that look like family names but are not (path, literal pattern): each says what it is.
ALLOWED = (
    ("src/model/config/model_config.cpp", '"llama3"'),  # a rope_scaling type
    ("src/model/config/model_config_groups.cpp", '"deepseek_yarn"'),  # a rope_scaling type
    ("src/model/speculation/ngram_table.cpp", '"llama(-map)?"'),  # n-gram policy variants
    ("src/core/manifest/validate.cpp", '"qwen4_exp_weight_layout_unknown"'),  # a blocker code
    ("src/core/manifest/validate.cpp", '"Qwen/Qwen3\\.8-27B"'),  # a checkpoint's model id
    ("src/server/lifecycle/model_load.cpp", '"gemma"'),  # a published model name
    ("src/server/meta/metadata_routes.cpp", '"qwen3-coder"'),  # a model id's words
    ("src/server/ollama/info_routes.cpp", '"(qwen|gemma|glm)"'),  # the Ollama family word of a model id
    ("src/server/state/served_model.cpp", '"(gemma4_unified|qwen3_vl)_vision_[a-z0-9_]+"'),  # tensor roles
    ("src/server/openai/request_build.cpp", '"gemma4"'),  # config.json's model_type spelling
    ("src/python/convert.cpp", '"(qwen3_vl|minicpm_v46|nemotron_omni|gemma4_unified)"'),  # payload kinds
)


def allowed_file(path: str) -> bool:
    return (pathlib.PurePosixPath(path).stem.endswith("_test") or path.startswith(ALLOWED_DIRS) or
            path in ALLOWED_FILES or path in FAMILY_FILES or path in MODEL_ID_RULES)


def closing(code: str, start: int, open_ch: str, close_ch: str) -> int:
    """The index just past the bracket that closes the one before `start` (strings skipped)."""
    depth, i = 1, start
    while i < len(code) and depth:
        c = code[i]
        if c == '"':
            j = i + 1
            while j < len(code) and code[j] not in '"\n':
                j += 2 if code[j] == "\\" else 1
            i = j
        elif c == open_ch:
            depth += 1
        elif c == close_ch:
            depth -= 1
        i += 1
    return i


def compared_literals(code: str):
    """(offset, literal) of each family literal the code compares."""
    spans = []
    for m in CALL.finditer(code):
        spans.append((m.end(), closing(code, m.end(), "(", ")")))
    for m in RANGE_FOR.finditer(code):
        spans.append((m.end(), closing(code, m.end(), "{", "}")))
    found = {}
    for lit in LIT.finditer(code):
        start, end = lit.span()
        line_start = code.rfind("\n", 0, start) + 1
        line_end = code.find("\n", end)
        line_end = len(code) if line_end < 0 else line_end
        if (EQ_BEFORE.search(code[line_start:start]) or EQ_AFTER.match(code[end:line_end]) or
                any(a <= start and end <= b for a, b in spans)):
            found[start] = lit.group(0)
    return sorted(found.items())


def offences(path: str, text: str) -> list:
    code = strip_comments(text)
    lines = text.splitlines()
    bad = []
    for offset, literal in compared_literals(code):
        if any(path == p and re.fullmatch(pattern, literal) for p, pattern in ALLOWED):
            continue
        number = code.count("\n", 0, offset) + 1
        bad.append(f"{path}:{number}: {lines[number - 1].strip()}")
    return list(dict.fromkeys(bad))


def main(argv: list) -> int:
    root = ROOT
    if argv:
        files = [(p, pathlib.Path(p)) for p in argv]
    else:
        files = [(p, root / p) for p in tracked_files("src/*.cpp", "src/*.h")]
    bad = []
    for path, file in files:
        if not allowed_file(path):
            bad += offences(path, file.read_text(encoding="utf-8"))
    stale = [p for p in list(FAMILY_FILES) + list(MODEL_ID_RULES) if not argv and not (root / p).is_file()]
    bad += [f"{p}: listed in scripts/check_family_names.py but gone: drop it" for p in stale]
    for line in dict.fromkeys(bad):
        print(line)
    if bad:
        print("family names compared outside the registry: ask the family's traits (core::FamilyTraits, "
              "model::ModelConfig) or move the check into the family's own files", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
