#!/usr/bin/env python3
"""Downloads a model repository from the Hugging Face hub into the hub's local cache.

Run by `zo-engine download` and `zo-engine serve` (installed beside the executable as
zo-engine-download-model.py); it uses only the Python standard library.

    download_model.py TARGET --json [--revision=REV] [--progress-json | --progress-bar]
                      [--dest=DIR] [--force] [--local-only]

TARGET is a repository id "owner/name" or a local model directory. REV has every "%" written
as "%25" (it is percent-decoded here). The files land in the cache layout the hub's own client
uses, so other tools find them too:

    <cache>/models--owner--name/blobs/<sha256 or git blob id>
    <cache>/models--owner--name/snapshots/<commit>/<path>  -> ../../blobs/<id>
    <cache>/models--owner--name/refs/<revision>              (holds the commit id)

The cache root is $HF_HUB_CACHE, else $HF_HOME/hub, else $XDG_CACHE_HOME/huggingface/hub,
else ~/.cache/huggingface/hub. The hub is $HF_ENDPOINT (default https://huggingface.co); a
token in $HF_TOKEN is sent to that host only (never to the storage host a file redirects to).

A file is fetched into blobs/<id>.incomplete, resumed with an HTTP range request when the
connection drops (also by a later run), checked against its size and its SHA-256 (large-file
storage) or git blob id, and only then renamed into place; snapshot links and ref files are
replaced atomically too, so an interrupted run never leaves a file that looks complete. Each
file is fetched under the lock <cache>/.locks/models--owner--name/<id>.lock: a second download
of the same file waits for the first (with a "wait" progress event) instead of writing into
the same partial file.

Output: with --progress-json, one JSON object per line with "event": "progress" while the
download runs; with --progress-bar, a bar on standard error; always, last, one line of JSON
with "schema_version": "zo.download_model.v1" (the summary). Exit status 0 when every file is
in place (the summary's "status" then says whether the directory is a usable model: "ready"),
1 when the download or the cache lookup failed, 2 for bad arguments.
"""

import fcntl
import filecmp
import hashlib
import http.client
import json
import os
import re
import shutil
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

SCHEMA = "zo.download_model.v1"
DEFAULT_ENDPOINT = "https://huggingface.co"
CHUNK = 1 << 20
MAX_ATTEMPTS = 6
API_ATTEMPTS = 3  # for the revision and listing calls, when the hub answers 5xx or 429
READ_TIMEOUT_SECS = 60
# Each file must arrive within a deadline scaled by the bytes it still needs: a base allowance
# (connection set-up, redirects, a slow start) plus one second per MIN_RATE bytes. A body that
# trickles in (a byte every few seconds never trips the read timeout) would otherwise hold the
# download for days; what arrived stays in the partial file for the next run to resume.
DEADLINE_BASE_SECS = 300
MIN_RATE_BYTES_PER_SEC = 256 * 1024
USER_AGENT = "zo-engine-download/7.7.0; python/" + ".".join(map(str, sys.version_info[:3]))

_SEGMENT = re.compile(r"^[A-Za-z0-9._-]+$")


class DownloadError(Exception):
    """A failure that ends the download; its text goes into the summary's "errors"."""


def valid_segment(segment):
    return (
        bool(_SEGMENT.match(segment))
        and segment[0] not in "-."
        and segment[-1] not in "-."
        and "--" not in segment
        and ".." not in segment
        and not segment.endswith(".git")
    )


def valid_repo_id(repo_id):
    parts = repo_id.split("/")
    return len(parts) == 2 and len(repo_id) <= 96 and all(valid_segment(p) for p in parts)


def valid_revision(revision):
    if not revision or revision == "@" or revision[0] == "/" or revision[-1] in "/.":
        return False
    if "//" in revision or ".." in revision or "@{" in revision:
        return False
    for c in revision:
        if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F or c.isspace() or c in "*:?[\\^~":
            return False
    return all(p and not p.startswith(".") and not p.lower().endswith(".lock") for p in revision.split("/"))


def safe_relative_path(path):
    """A repository file name that stays inside the snapshot directory."""
    if not path or path.startswith("/") or "\\" in path or "\0" in path:
        return False
    return all(part not in ("", ".", "..") for part in path.split("/"))


def cache_root():
    env = os.environ
    if "HF_HUB_CACHE" in env:
        return expand_home(env["HF_HUB_CACHE"])
    if "HF_HOME" in env:
        return os.path.join(expand_home(env["HF_HOME"]), "hub")
    if "XDG_CACHE_HOME" in env:
        return os.path.join(expand_home(env["XDG_CACHE_HOME"]), "huggingface", "hub")
    if "HOME" in env:
        return os.path.join(env["HOME"], ".cache", "huggingface", "hub")
    return os.path.join(".cache", "huggingface", "hub")


def expand_home(path):
    if path.startswith("~/") and "HOME" in os.environ:
        return os.path.join(os.environ["HOME"], path[2:])
    return path


def repo_folder(root, repo_id):
    return os.path.join(root, "models--" + repo_id.replace("/", "--"))


# ---- Inspecting a model directory ----


def has_complete_weights(directory):
    index = os.path.join(directory, "model.safetensors.index.json")
    if os.path.isfile(index):
        try:
            with open(index, "rb") as f:
                doc = json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            return False
        weight_map = doc.get("weight_map") if isinstance(doc, dict) else None
        if not isinstance(weight_map, dict) or not weight_map:
            return False
        for shard in weight_map.values():
            if not isinstance(shard, str) or not safe_relative_path(shard):
                return False
            if not os.path.isfile(os.path.join(directory, shard)):
                return False
        return True
    return safetensors_count(directory) > 0


def safetensors_count(directory):
    try:
        names = os.listdir(directory)
    except OSError:
        return 0
    count = 0
    for name in names:
        dot = name.rfind(".")
        if dot > 0 and name[dot + 1 :].lower() == "safetensors":
            count += 1
    return count


def describe_model_dir(directory):
    """Status members of the summary for a directory that holds the files."""
    manifest = os.path.isfile(os.path.join(directory, "model-manifest.json"))
    config = os.path.isfile(os.path.join(directory, "config.json"))
    complete = has_complete_weights(directory)
    # The engine converts a checkpoint (config.json and complete safetensors weights) without a
    # native manifest when it loads it, so such a directory is as usable as a converted pack.
    if manifest or (config and complete):
        status = "ready"
    elif config and safetensors_count(directory) > 0:
        status = "manifest_missing"
    else:
        status = "incomplete"
    return {
        "status": status,
        "manifest_present": manifest,
        "config_present": config,
        "safetensors_count": safetensors_count(directory),
    }


def cached_snapshot(root, repo_id, revision):
    """The complete cached snapshot for the revision (or "main"), or None."""
    folder = repo_folder(root, repo_id)
    ref = revision or "main"
    candidates = []
    if valid_revision(ref):
        try:
            with open(os.path.join(folder, "refs", *ref.split("/")), encoding="utf-8") as f:
                commit = f.read().strip()
            if commit and safe_relative_path(commit) and "/" not in commit:
                candidates.append(commit)
        except OSError:
            pass
        if "/" not in ref:
            candidates.append(ref)
    for name in candidates:
        snap = os.path.join(folder, "snapshots", name)
        if os.path.isdir(snap) and not os.path.islink(snap) and os.path.isfile(os.path.join(snap, "config.json")):
            if has_complete_weights(snap):
                return snap, name
    return None, None


# ---- Progress ----


class Progress:
    def __init__(self, mode, repo_id):
        self.mode = mode
        self.repo_id = repo_id
        self.files_total = 0
        self.files_done = 0
        self.total_bytes = 0
        self.done_bytes = 0  # bytes of finished files
        self.last_emit = 0.0
        self.bar_drawn = False
        self.tty = sys.stderr.isatty()

    def event(self, phase, file=None, file_bytes=None, file_total=None, force=False, **extra):
        now = time.monotonic()
        if not force and now - self.last_emit < 0.2:
            return
        self.last_emit = now
        current = self.done_bytes + ((file_bytes or 0) if phase in ("download", "retry") else 0)
        if self.mode == "json":
            doc = {
                "event": "progress",
                "phase": phase,
                "repo_id": self.repo_id,
                "files_done": self.files_done,
                "files_total": self.files_total,
                "bytes": current,
                "total_bytes": self.total_bytes,
            }
            if file is not None:
                doc["file"] = file
                doc["file_bytes"] = file_bytes or 0
                doc["file_total"] = file_total or 0
            doc.update(extra)
            sys.stdout.write(json.dumps(doc, sort_keys=True, separators=(",", ":")) + "\n")
            sys.stdout.flush()
        elif self.mode == "bar":
            self.draw_bar(current, file, phase)

    def draw_bar(self, current, file, phase):
        width = 30
        frac = current / self.total_bytes if self.total_bytes else (1.0 if phase == "done" else 0.0)
        frac = min(max(frac, 0.0), 1.0)
        filled = int(frac * width)
        label = file or phase
        line = "[%s%s] %3d%% %s / %s %s" % (
            "#" * filled,
            "-" * (width - filled),
            int(frac * 100),
            human_bytes(current),
            human_bytes(self.total_bytes),
            label,
        )
        if self.tty:
            # The bar stays on one row: a row that wraps leaves its first part behind at each
            # redraw, since the carriage return goes back only to the start of the last row.
            sys.stderr.write("\r\033[K" + line[: terminal_columns(sys.stderr, 201) - 1])
            if phase == "done":
                sys.stderr.write("\n")
        elif phase in ("file_done", "done"):
            sys.stderr.write(line + "\n")
        sys.stderr.flush()


def terminal_columns(stream, fallback):
    """The width of the terminal `stream` writes to, read at each call (it may be resized)."""
    try:
        columns = os.get_terminal_size(stream.fileno()).columns
    except (OSError, ValueError):
        return fallback
    return columns if columns > 1 else fallback


def human_bytes(n):
    for unit in ("B", "KiB", "MiB", "GiB", "TiB"):
        if n < 1024 or unit == "TiB":
            return ("%d %s" % (n, unit)) if unit == "B" else ("%.1f %s" % (n, unit))
        n /= 1024.0
    return str(n)


# ---- HTTP ----


def origin(url):
    """Scheme and host (with port) of a URL: where a token may go."""
    parts = urllib.parse.urlsplit(url)
    return parts.scheme.lower(), parts.netloc.lower()


class _SameHostAuthRedirect(urllib.request.HTTPRedirectHandler):
    """Follows redirects but drops the token when one leads to another host or scheme (a
    storage host, or plain http, where the token would travel in the clear)."""

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        new = super().redirect_request(req, fp, code, msg, headers, newurl)
        if new is not None:
            if origin(req.full_url) != origin(new.full_url):
                for name in list(new.headers):
                    if name.lower() == "authorization":
                        del new.headers[name]
                new.unredirected_hdrs.pop("Authorization", None)
        return new


class Hub:
    def __init__(self, endpoint, token):
        self.endpoint = endpoint.rstrip("/")
        self.token = token
        self.origin = origin(self.endpoint)
        self.opener = urllib.request.build_opener(_SameHostAuthRedirect())

    def request(self, url, headers=None):
        req = urllib.request.Request(url, headers={"User-Agent": USER_AGENT})
        for k, v in (headers or {}).items():
            req.add_header(k, v)
        if self.token and origin(url) == self.origin:
            req.add_header("Authorization", "Bearer " + self.token)
        return self.opener.open(req, timeout=READ_TIMEOUT_SECS)

    def get_json(self, url, repo_id, what):
        for attempt in range(1, API_ATTEMPTS + 1):
            try:
                with self.request(url) as resp:
                    body = resp.read()
                    link = resp.headers.get("Link", "")
                break
            except urllib.error.HTTPError as e:
                if e.code < 500 and e.code != 429:
                    raise DownloadError(http_error_text(e, repo_id, what)) from None
                if attempt == API_ATTEMPTS:
                    # A hub that keeps failing is as good as out of reach: a complete cached
                    # snapshot is then used (see main).
                    raise NetworkError("the hub answered HTTP %d for %s of %s" % (e.code, what, repo_id)) from None
                time.sleep(min(0.25 * attempt, 2.0))
            except (urllib.error.URLError, OSError, http.client.HTTPException) as e:
                # HTTPException: the answer broke off or was not HTTP (a chunked body cut short).
                raise NetworkError("cannot reach %s: %s" % (self.endpoint, reason_text(e))) from None
        try:
            return json.loads(body.decode("utf-8")), link
        except ValueError:
            raise DownloadError("the hub answered %s for %s with invalid JSON" % (what, repo_id)) from None

    def resolve_revision(self, repo_id, revision):
        url = "%s/api/models/%s/revision/%s" % (self.endpoint, repo_id, urllib.parse.quote(revision, safe=""))
        doc, _ = self.get_json(url, repo_id, "revision " + revision)
        sha = doc.get("sha") if isinstance(doc, dict) else None
        if not isinstance(sha, str) or not re.match(r"^[0-9a-f]{40}$", sha):
            raise DownloadError("the hub did not resolve revision %s of %s to a commit" % (revision, repo_id))
        return sha

    def list_files(self, repo_id, commit):
        url = "%s/api/models/%s/tree/%s?recursive=true" % (self.endpoint, repo_id, commit)
        files = []
        pages = 0
        while url:
            doc, link = self.get_json(url, repo_id, "the file listing")
            if not isinstance(doc, list):
                raise DownloadError("the hub's file listing of %s is not a list" % repo_id)
            for entry in doc:
                if not isinstance(entry, dict) or entry.get("type") != "file":
                    continue
                path = entry.get("path")
                size = entry.get("size")
                oid = entry.get("oid")
                if not isinstance(path, str) or not safe_relative_path(path):
                    raise DownloadError("refusing unsafe file name in %s: %r" % (repo_id, path))
                if not isinstance(size, int) or size < 0 or not isinstance(oid, str):
                    raise DownloadError("the hub's listing of %s has no size or id for %s" % (repo_id, path))
                lfs = entry.get("lfs")
                sha256 = None
                if isinstance(lfs, dict):
                    sha256 = lfs.get("oid") or lfs.get("sha256")
                    if not isinstance(sha256, str) or not re.match(r"^[0-9a-f]{64}$", sha256):
                        raise DownloadError("the hub's listing of %s has a bad checksum for %s" % (repo_id, path))
                elif not re.match(r"^[0-9a-f]{40}$", oid):
                    raise DownloadError("the hub's listing of %s has a bad blob id for %s" % (repo_id, path))
                files.append({"path": path, "size": size, "oid": oid, "sha256": sha256})
            url = next_link(link, self.endpoint)
            pages += 1
            if pages > 1000:
                raise DownloadError("the hub's file listing of %s does not end" % repo_id)
        return files

    def file_url(self, repo_id, commit, path):
        return "%s/%s/resolve/%s/%s" % (self.endpoint, repo_id, commit, urllib.parse.quote(path))


class NetworkError(DownloadError):
    """The hub could not be reached at all."""


class CacheWriteError(DownloadError):
    """Writing a partial file into the cache failed (a full disk, a file-size limit, a read-only
    cache): reported at once with the file's path, never retried as a dropped connection."""

    def __init__(self, path, error):
        super().__init__("file system error: %s" % OSError(error.errno, error.strerror, path))


def cache_write(path, op, *args):
    """Runs one local file operation on the partial file `path`, its failure a CacheWriteError."""
    try:
        return op(*args)
    except OSError as e:
        raise CacheWriteError(path, e) from None


def next_link(header, endpoint):
    for part in header.split(","):
        m = re.match(r'\s*<([^>]+)>\s*;\s*rel="?next"?', part)
        if m:
            url = urllib.parse.urljoin(endpoint + "/", m.group(1))
            # Pages stay on the hub: a listing never sends the token elsewhere.
            if origin(url) == origin(endpoint):
                return url
    return None


def reason_text(e):
    reason = getattr(e, "reason", None)
    return str(reason if reason is not None else e)


def http_error_text(e, repo_id, what):
    code = e.headers.get("X-Error-Code", "") if e.headers else ""
    detail = e.headers.get("X-Error-Message", "") if e.headers else ""
    if code == "GatedRepo" or (e.code in (401, 403) and "gated" in detail.lower()):
        if os.environ.get("HF_TOKEN"):
            return "%s is a gated repository and HF_TOKEN has no access to it; accept its terms on the hub" % repo_id
        return "%s is a gated repository; accept its terms on the hub and set HF_TOKEN to a token with access" % repo_id
    if e.code == 401:
        if os.environ.get("HF_TOKEN"):
            return "the hub refused HF_TOKEN for %s (HTTP 401)" % repo_id
        return "%s needs authentication (private or gated repository); set HF_TOKEN (HTTP 401)" % repo_id
    if e.code == 403:
        return "access to %s is forbidden (HTTP 403)" % repo_id
    if e.code == 404 or code in ("RepoNotFound", "RevisionNotFound", "EntryNotFound"):
        if code in ("RevisionNotFound", "EntryNotFound"):
            # The repository is there; one revision or file of it is not.
            return "%s of %s was not found on the hub" % (what, repo_id)
        return "%s was not found on the hub (%s)" % (repo_id, what)
    return "the hub answered HTTP %d for %s of %s" % (e.code, what, repo_id)


# ---- Cache placement ----


def atomic_symlink(target, link_path):
    tmp = "%s.tmp-%d" % (link_path, os.getpid())
    try:
        os.unlink(tmp)
    except FileNotFoundError:
        pass
    os.symlink(target, tmp)
    os.replace(tmp, link_path)


def atomic_write_text(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def git_blob_id(path, size):
    h = hashlib.sha1(b"blob %d\0" % size)
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(CHUNK), b""):
            h.update(chunk)
    return h.hexdigest()


def verify_blob(path, item):
    size = os.path.getsize(path)
    if size != item["size"]:
        return "size mismatch for %s: expected %d bytes, got %d" % (item["path"], item["size"], size)
    if item["sha256"]:
        h = hashlib.sha256()
        with open(path, "rb") as f:
            for chunk in iter(lambda: f.read(CHUNK), b""):
                h.update(chunk)
        got = h.hexdigest()
        if got != item["sha256"]:
            return "checksum mismatch for %s: expected sha256 %s, got %s" % (item["path"], item["sha256"], got)
    else:
        got = git_blob_id(path, size)
        if got != item["oid"]:
            return "checksum mismatch for %s: expected git blob %s, got %s" % (item["path"], item["oid"], got)
    return None


class FileDeadline:
    """The time one file's download may take, from the bytes it still needs when it starts.

    Checked between reads (a read waits at most READ_TIMEOUT_SECS) and before each attempt."""

    def __init__(self, path, total, have):
        self.path = path
        self.total = total
        self.allowed = DEADLINE_BASE_SECS + max(total - have, 0) / MIN_RATE_BYTES_PER_SEC
        self.start = time.monotonic()

    def check(self, have):
        elapsed = time.monotonic() - self.start
        if elapsed > self.allowed:
            raise DownloadError(
                "download of %s passed its deadline of %.0f s with %d of %d bytes received (a file is allowed "
                "%g s plus 1 s per %d KiB it still needs); run the download again to resume it"
                % (self.path, self.allowed, have, self.total, DEADLINE_BASE_SECS, MIN_RATE_BYTES_PER_SEC // 1024))


def fetch_blob(hub, repo_id, commit, item, blob_path, progress):
    """Downloads one file into blob_path (through blob_path.incomplete), resuming on drops,
    within the file's deadline (FileDeadline)."""
    partial = blob_path + ".incomplete"
    url = hub.file_url(repo_id, commit, item["path"])
    total = item["size"]
    last_error = None
    deadline = FileDeadline(item["path"], total, os.path.getsize(partial) if os.path.exists(partial) else 0)
    for attempt in range(1, MAX_ATTEMPTS + 1):
        have = os.path.getsize(partial) if os.path.exists(partial) else 0
        if have > total:
            os.unlink(partial)
            have = 0
        if have == total and total > 0:
            break
        deadline.check(have)
        headers = {"Range": "bytes=%d-" % have} if have else {}
        try:
            with hub.request(url, headers) as resp:
                status = resp.status
                if have and status == 206:
                    m = re.match(r"bytes (\d+)-", resp.headers.get("Content-Range", ""))
                    if not m or int(m.group(1)) != have:
                        # The partial file cannot be extended with this answer: start over
                        # rather than keep a partial file that every later run stumbles on.
                        os.unlink(partial)
                        last_error = "the hub answered a range request for %s with the wrong range" % item["path"]
                        continue
                    mode = "ab"
                else:
                    # A full answer (the server ignored the range): start over.
                    mode = "wb"
                    have = 0
                # Only reading the answer can fail as a lost connection; a failed write of the
                # partial file (CacheWriteError) ends the download with its own error, and the
                # bytes already written stay for the next run to resume from.
                out = cache_write(partial, open, partial, mode)
                try:
                    while True:
                        # read1 hands over what has arrived, so when the answer breaks off
                        # (IncompleteRead in a chunked body) every byte before it is kept and
                        # the retry resumes there.
                        chunk = resp.read1(CHUNK)
                        if not chunk:
                            break
                        cache_write(partial, out.write, chunk)
                        have += len(chunk)
                        if have > total:
                            break
                        progress.event("download", item["path"], have, total)
                        deadline.check(have)
                    cache_write(partial, out.flush)
                    cache_write(partial, os.fsync, out.fileno())
                finally:
                    try:
                        out.close()
                    except OSError:
                        pass  # after a failed write; a flushed and synced file closes cleanly
        except urllib.error.HTTPError as e:
            if e.code == 416 and have:
                # The partial file is no prefix we can extend: start over.
                os.unlink(partial)
                last_error = "the hub refused to resume %s (HTTP 416)" % item["path"]
                continue
            if e.code >= 500 and attempt < MAX_ATTEMPTS:
                last_error = "the hub answered HTTP %d for %s" % (e.code, item["path"])
                time.sleep(min(0.25 * attempt, 2.0))
                continue
            raise DownloadError(http_error_text(e, repo_id, item["path"])) from None
        except (OSError, http.client.HTTPException) as e:
            # A chunked answer that breaks off raises IncompleteRead, which is no OSError.
            last_error = "connection lost while downloading %s: %s" % (item["path"], reason_text(e))
        if have == total:
            break
        if have < total:
            # The connection ended early: resume from what arrived.
            last_error = last_error or "connection lost while downloading %s after %d of %d bytes" % (
                item["path"], have, total)
            progress.event("retry", item["path"], have, total, force=True, attempt=attempt + 1)
            time.sleep(min(0.1 * attempt, 1.0))
            continue
        os.unlink(partial)
        raise DownloadError("the hub sent more than the %d bytes of %s" % (total, item["path"]))
    else:
        raise DownloadError((last_error or "download of %s failed" % item["path"]) + " (gave up after %d attempts)" % MAX_ATTEMPTS)
    if total == 0:
        open(partial, "wb").close()
    problem = verify_blob(partial, item)
    if problem:
        os.unlink(partial)
        raise DownloadError(problem)
    os.replace(partial, blob_path)


def download_snapshot(hub, root, repo_id, revision, force, progress):
    folder = repo_folder(root, repo_id)
    ref = revision or "main"
    progress.event("resolve", force=True)
    commit = hub.resolve_revision(repo_id, ref)
    files = hub.list_files(repo_id, commit)
    progress.files_total = len(files)
    progress.total_bytes = sum(f["size"] for f in files)
    blobs = os.path.join(folder, "blobs")
    snapshot = os.path.join(folder, "snapshots", commit)
    # One lock file per blob, where the hub's own client keeps its locks, so that two downloads
    # of the same repository (a second run, the terminal interface, the hub's client) never
    # write into the same partial file.
    locks = os.path.join(root, ".locks", os.path.basename(folder))
    os.makedirs(blobs, exist_ok=True)
    os.makedirs(snapshot, exist_ok=True)
    os.makedirs(locks, exist_ok=True)
    downloaded = 0
    for item in files:
        blob_id = item["sha256"] or item["oid"]
        blob_path = os.path.join(blobs, blob_id)
        link = os.path.join(snapshot, *item["path"].split("/"))
        with open(os.path.join(locks, blob_id + ".lock"), "a") as lock:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                progress.event("wait", item["path"], 0, item["size"], force=True)
                fcntl.flock(lock, fcntl.LOCK_EX)
            except OSError:
                # A file system without locks (some network mounts): download unlocked, as before.
                pass
            # Checked under the lock: the download that held it may have put the file in place.
            if force or not (os.path.isfile(blob_path) and os.path.getsize(blob_path) == item["size"]):
                if force and os.path.exists(blob_path + ".incomplete"):
                    os.unlink(blob_path + ".incomplete")
                progress.event("download", item["path"], 0, item["size"], force=True)
                fetch_blob(hub, repo_id, commit, item, blob_path, progress)
                downloaded += item["size"]
        os.makedirs(os.path.dirname(link), exist_ok=True)
        atomic_symlink(os.path.relpath(blob_path, os.path.dirname(link)), link)
        progress.files_done += 1
        progress.done_bytes += item["size"]
        progress.event("file_done", item["path"], item["size"], item["size"], force=True)
    if ref != commit:
        atomic_write_text(os.path.join(folder, "refs", *ref.split("/")), commit)
    return snapshot, commit, downloaded


def copy_tree(source, dest, force):
    """Copies the files of `source` (links followed) into `dest`, each through a temporary."""
    os.makedirs(dest, exist_ok=True)
    for dirpath, _dirnames, filenames in os.walk(source, followlinks=True):
        rel = os.path.relpath(dirpath, source)
        target_dir = dest if rel == "." else os.path.join(dest, rel)
        os.makedirs(target_dir, exist_ok=True)
        for name in filenames:
            src = os.path.join(dirpath, name)
            dst = os.path.join(target_dir, name)
            # A file already there is kept only when it holds the same bytes: a newer revision
            # often changes weights without changing their size.
            if not force and os.path.isfile(dst) and filecmp.cmp(src, dst, shallow=False):
                continue
            fd, tmp = tempfile.mkstemp(dir=target_dir, prefix=".tmp-")
            os.close(fd)
            try:
                shutil.copyfile(src, tmp)
                fd = os.open(tmp, os.O_RDONLY)
                try:
                    os.fsync(fd)
                finally:
                    os.close(fd)
                os.replace(tmp, dst)
            except BaseException:
                try:
                    os.unlink(tmp)
                except OSError:
                    pass
                raise


# ---- Command line ----


def parse_args(argv):
    opts = {"target": None, "revision": None, "progress": None, "dest": None, "force": False, "local_only": False}
    for arg in argv:
        if arg == "--json":
            pass
        elif arg.startswith("--revision="):
            opts["revision"] = urllib.parse.unquote(arg[len("--revision="):], errors="strict")
        elif arg == "--progress-json":
            opts["progress"] = "json"
        elif arg == "--progress-bar":
            opts["progress"] = "bar"
        elif arg.startswith("--dest="):
            opts["dest"] = arg[len("--dest="):]
        elif arg == "--force":
            opts["force"] = True
        elif arg == "--local-only":
            opts["local_only"] = True
        elif arg.startswith("-"):
            raise ValueError("unknown option: " + arg)
        elif opts["target"] is None:
            opts["target"] = arg
        else:
            raise ValueError("only one repository id or directory may be given")
    if opts["target"] is None:
        raise ValueError("missing repository id or model directory")
    if opts["force"] and opts["local_only"]:
        raise ValueError("--force cannot be combined with --local-only")
    return opts


def emit_summary(summary):
    sys.stdout.write(json.dumps(summary, sort_keys=True, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def main(argv):
    try:
        opts = parse_args(argv)
    except (ValueError, UnicodeDecodeError) as e:
        sys.stderr.write("download_model.py: %s\n" % e)
        emit_summary({"schema_version": SCHEMA, "repo_id": None, "revision": None, "dest": None,
                      "status": "download_failed", "errors": [str(e)]})
        return 2
    target = opts["target"]
    revision = opts["revision"]
    root = cache_root()
    summary = {
        "schema_version": SCHEMA,
        "repo_id": target,
        "revision": revision,
        "commit": None,
        "dest": None,
        "status": "download_failed",
        "errors": [],
        "cache_root": os.path.abspath(root) if root else os.getcwd(),
        "local_only": opts["local_only"],
        "downloaded_bytes": 0,
        "files": 0,
    }
    progress = Progress(opts["progress"], target)
    try:
        if os.path.isdir(expand_home(target)):
            source = os.path.abspath(expand_home(target))
            summary["source"] = "local_dir"
            model_dir = source
        else:
            if not valid_repo_id(target):
                raise DownloadError("invalid repository id %r; expected owner/name" % target)
            if revision is not None and not valid_revision(revision):
                raise DownloadError("invalid revision %r" % revision)
            snapshot, commit = cached_snapshot(root, target, revision)
            if opts["local_only"]:
                if snapshot is None:
                    summary["status"] = "not_cached"
                    raise DownloadError("no complete cached snapshot of %s%s in %s (--local-only)" % (
                        target, "@" + revision if revision else "", root))
                summary["source"] = "cache"
                model_dir = snapshot
            else:
                hub = Hub(os.environ.get("HF_ENDPOINT") or DEFAULT_ENDPOINT, os.environ.get("HF_TOKEN") or None)
                try:
                    snapshot, commit, downloaded = download_snapshot(hub, root, target, revision, opts["force"], progress)
                    summary["source"] = "hub"
                    summary["downloaded_bytes"] = downloaded
                except NetworkError as e:
                    if snapshot is None or opts["force"]:
                        raise
                    # The hub is out of reach but a complete snapshot is cached: use it.
                    summary["source"] = "cache"
                    summary["warnings"] = [str(e)]
                model_dir = snapshot
            summary["commit"] = commit
        if opts["dest"]:
            dest = os.path.abspath(expand_home(opts["dest"]))
            source_real, dest_real = os.path.realpath(model_dir), os.path.realpath(dest)
            if dest_real != source_real and dest_real.startswith(os.path.join(source_real, "")):
                # The copy would walk into itself and copy the model again at every level.
                raise DownloadError("--dest %s lies inside the model directory %s" % (dest, model_dir))
            if os.path.abspath(model_dir) != dest:
                copy_tree(model_dir, dest, opts["force"])
            model_dir = dest
        summary["dest"] = os.path.abspath(model_dir)
        summary["files"] = sum(len(f) for _, _, f in os.walk(model_dir, followlinks=True))
        summary.update(describe_model_dir(model_dir))
        if summary["status"] != "ready":
            if not summary["config_present"]:
                summary["errors"].append("%s has no config.json" % summary["dest"])
            elif not has_complete_weights(model_dir):
                summary["errors"].append("%s has no complete safetensors weights" % summary["dest"])
        progress.event("done", force=True)
        emit_summary(summary)
        return 0
    except DownloadError as e:
        summary["errors"].append(str(e))
    except OSError as e:
        summary["errors"].append("file system error: %s" % e)
    progress.event("failed", force=True)
    if progress.mode == "bar" and progress.tty:
        sys.stderr.write("\n")
    emit_summary(summary)
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
