"""What the source checks of scripts/ share: the tracked files they read and comment stripping."""
import pathlib
import re
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent

_TOKENS = re.compile(r'"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|//[^\n]*|/\*.*?\*/', re.S)


def strip_comments(text: str) -> str:
    """The text with // and /* */ comments blanked to spaces (lines and columns keep their places)
    and string and character literals left in place, so a comment mark inside a literal stays."""

    def blank(m):
        t = m.group(0)
        return "".join(ch if ch == "\n" else " " for ch in t) if t.startswith("/") else t

    return _TOKENS.sub(blank, text)


def tracked_files(*patterns: str) -> list:
    """Paths (relative to the repository root) of the tracked files matching the git pathspecs."""
    return subprocess.run(["git", "ls-files", "--", *patterns], cwd=ROOT, check=True, capture_output=True,
                          text=True).stdout.split()
