"""A small stand-in for the model hub's HTTP API, for the download and serve tests.

It answers the routes the download helper uses, on 127.0.0.1 only:

    GET /api/models/<owner>/<name>/revision/<rev>        -> {"id", "sha", "siblings"}
    GET /api/models/<owner>/<name>/tree/<commit>?recursive=true   (paged, Link: rel="next")
    GET /<owner>/<name>/resolve/<commit>/<path>           (Range requests; LFS files redirect
                                                            to /cdn/... on the host "localhost")

Faults a test can switch on per repository: `drop_once` (paths whose first full download
stops half way and closes the connection), `chunked_drop_once` (the same, with the body sent
in chunked transfer encoding, so the client sees a chunk cut short), `bad_range` (paths whose
range requests are answered 206 with the whole file from byte 0), `missing` (paths listed but
answered 404 EntryNotFound), `corrupt` (paths served with other bytes than the
listing's checksum), `trickle` (path -> seconds: the body is sent one byte at a time with that
pause before each byte, and the connection is closed after TRICKLE_SECS) and `token` (a gated repository that needs
"Authorization: Bearer <token>").
`api_errors` (on the hub, a list of HTTP status codes) answers the next API requests with
those codes, one each. Every request is recorded in `requests` as (method, path, headers).
"""

import hashlib
import http.server
import json
import os
import re
import threading
import time
import urllib.parse


class Repo:
    def __init__(self, files, commit=None, token=None, lfs_suffixes=(".safetensors",)):
        self.files = dict(files)  # path -> bytes
        self.commit = commit or hashlib.sha1(repr(sorted(self.files)).encode()).hexdigest()
        self.token = token
        self.lfs_suffixes = lfs_suffixes
        self.drop_once = set()
        self.chunked_drop_once = set()
        self.bad_range = set()
        self.missing = set()
        self.corrupt = set()
        self.trickle = {}

    def is_lfs(self, path):
        return path.endswith(self.lfs_suffixes)

    def entry(self, path):
        data = self.files[path]
        e = {
            "type": "file",
            "path": path,
            "size": len(data),
            "oid": hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest(),
        }
        if self.is_lfs(path):
            e["lfs"] = {"oid": hashlib.sha256(data).hexdigest(), "size": len(data), "pointerSize": 134}
            e["oid"] = hashlib.sha1(("pointer " + path).encode()).hexdigest()
        return e


def files_of_dir(directory):
    out = {}
    for dirpath, _dirs, names in os.walk(directory):
        for name in names:
            full = os.path.join(dirpath, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, directory).replace(os.sep, "/")] = f.read()
    return out


class FakeHub:
    PAGE = 2  # entries per listing page, so paging is exercised
    TRICKLE_SECS = 3.0  # how long a trickled answer lasts before its connection is closed

    def __init__(self):
        self.repos = {}
        self.requests = []
        self.api_errors = []
        self.lock = threading.Lock()
        hub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                with hub.lock:
                    hub.requests.append(("GET", self.path, dict(self.headers)))
                try:
                    hub.handle(self)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        # shutdown() waits for the serving loop's next poll: a short interval keeps each test's
        # teardown from waiting half a second (the default).
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.02},
                                       daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def add(self, repo_id, repo):
        self.repos[repo_id] = repo
        return repo

    def requests_for(self, fragment):
        with self.lock:
            return [r for r in self.requests if fragment in r[1]]

    # ---- routing ----

    def handle(self, h):
        url = urllib.parse.urlsplit(h.path)
        path = urllib.parse.unquote(url.path)
        if path.startswith("/api/") and self.api_errors:
            return self.error(h, self.api_errors.pop(0), "", "the hub is having a bad day")
        m = re.match(r"^/api/models/([^/]+/[^/]+)/revision/(.+)$", path)
        if m:
            return self.revision(h, m.group(1), m.group(2))
        m = re.match(r"^/api/models/([^/]+/[^/]+)/tree/([^/]+)$", path)
        if m:
            query = urllib.parse.parse_qs(url.query)
            return self.tree(h, m.group(1), m.group(2), int(query.get("cursor", ["0"])[0]))
        m = re.match(r"^/cdn/([^/]+/[^/]+)/(.+)$", path)
        if m:
            return self.send_file(h, m.group(1), m.group(2))
        m = re.match(r"^/([^/]+/[^/]+)/resolve/([^/]+)/(.+)$", path)
        if m:
            repo = self.authorized(h, m.group(1))
            if repo is None:
                return
            file_path = m.group(3)
            if file_path not in repo.files or file_path in repo.missing:
                return self.error(h, 404, "EntryNotFound")
            if repo.is_lfs(file_path):
                # Large files live on another host, as on the real hub.
                h.send_response(302)
                h.send_header("Location", "http://localhost:%d/cdn/%s/%s" % (self.port, m.group(1),
                                                                              urllib.parse.quote(file_path)))
                h.send_header("Content-Length", "0")
                h.end_headers()
                return
            return self.send_file(h, m.group(1), file_path)
        self.error(h, 404, "RepoNotFound")

    def authorized(self, h, repo_id):
        repo = self.repos.get(repo_id)
        if repo is None:
            self.error(h, 404, "RepoNotFound")
            return None
        if repo.token and h.headers.get("Authorization") != "Bearer " + repo.token:
            self.error(h, 401, "GatedRepo", "Access to model %s is restricted. You must have access to it." % repo_id)
            return None
        return repo

    def error(self, h, code, error_code, message="not found"):
        body = json.dumps({"error": message}).encode()
        h.send_response(code)
        h.send_header("X-Error-Code", error_code)
        h.send_header("X-Error-Message", message)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def send_json(self, h, doc, link=None):
        body = json.dumps(doc).encode()
        h.send_response(200)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        if link:
            h.send_header("Link", link)
        h.end_headers()
        h.wfile.write(body)

    def resolve_commit(self, repo, rev):
        if re.match(r"^[0-9a-f]{40}$", rev):
            return rev
        if rev == "main":
            return repo.commit
        return None

    def revision(self, h, repo_id, rev):
        repo = self.authorized(h, repo_id)
        if repo is None:
            return
        commit = self.resolve_commit(repo, rev)
        if commit is None:
            return self.error(h, 404, "RevisionNotFound")
        self.send_json(h, {"id": repo_id, "sha": commit, "siblings": [{"rfilename": p} for p in sorted(repo.files)]})

    def tree(self, h, repo_id, rev, cursor):
        repo = self.authorized(h, repo_id)
        if repo is None:
            return
        entries = [repo.entry(p) for p in sorted(repo.files)]
        dirs = sorted({p.rsplit("/", 1)[0] for p in repo.files if "/" in p})
        entries += [{"type": "directory", "path": d, "oid": "0" * 40, "size": 0} for d in dirs]
        page = entries[cursor : cursor + self.PAGE]
        link = None
        if cursor + self.PAGE < len(entries):
            link = '</api/models/%s/tree/%s?recursive=true&cursor=%d>; rel="next"' % (repo_id, rev, cursor + self.PAGE)
        self.send_json(h, page, link)

    def send_file(self, h, repo_id, file_path):
        repo = self.repos[repo_id]
        data = repo.files[file_path]
        if file_path in repo.corrupt:
            data = bytes(b ^ 0xFF for b in data)
        start = 0
        rng = h.headers.get("Range")
        if rng:
            m = re.match(r"^bytes=(\d+)-$", rng)
            start = 0 if file_path in repo.bad_range else int(m.group(1))
            if start >= len(data):
                h.send_response(416)
                h.send_header("Content-Length", "0")
                h.end_headers()
                return
            h.send_response(206)
            h.send_header("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))
        else:
            h.send_response(200)
        body = data[start:]
        if file_path in repo.chunked_drop_once and not rng:
            repo.chunked_drop_once.discard(file_path)
            h.send_header("Transfer-Encoding", "chunked")
            h.end_headers()
            h.wfile.write(b"%x\r\n" % len(body) + body[: len(body) // 2])
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(2)
            return
        h.send_header("Content-Length", str(len(body)))
        h.send_header("ETag", '"%s"' % hashlib.sha256(repo.files[file_path]).hexdigest())
        h.end_headers()
        if file_path in repo.trickle:
            end = time.monotonic() + self.TRICKLE_SECS
            for i in range(len(body)):
                time.sleep(repo.trickle[file_path])
                if time.monotonic() > end:
                    break
                h.wfile.write(body[i : i + 1])
                h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(2)
            return
        if file_path in repo.drop_once and not rng:
            repo.drop_once.discard(file_path)
            h.wfile.write(body[: len(body) // 2])
            h.wfile.flush()
            h.close_connection = True
            h.connection.shutdown(2)
            return
        h.wfile.write(body)
