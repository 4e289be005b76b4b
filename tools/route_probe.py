#!/usr/bin/env python3
"""Sends bad input to every HTTP route of a running zo-engine-server and reports what no bad
input may cause: a 5xx answer, no answer (a reset or closed connection), an answer slower than
the time limit, or a server that stops answering /health afterwards.

Per route: wrong methods; bodies that are not JSON, truncated, of the wrong top-level type, empty,
over a body limit, under a wrong content type, with duplicate or unknown keys, an unknown model,
non-UTF-8 bytes, deep nesting; each member of a valid body replaced by values of the wrong kind
(string, negative, huge, fraction, null, object, array, boolean, NaN and Infinity literals); and
the bearer-token forms when --api-key is given. Bodies are sent whole before the answer is read,
as most clients do.

  build/tools/test_pack/make_test_pack --out /tmp/pack --family llama3
  build/src/server/zo-engine-server --mlx \\
      --mlx-model-artifacts-dir /tmp/pack --model-id tiny --port 38711 --max-request-body-bytes 1048576
  python3 tools/route_probe.py --port 38711 --model tiny --over-limit-bytes 2097152

Every answer is listed with --verbose; the exit status is 1 when a fault was seen.
"""
import argparse
import http.client
import json
import sys
import time

USAGE = "usage: route_probe [--host H] [--port P] [--model ID] [--api-key K] [--over-limit-bytes N] " \
        "[--timeout SECS] [--only TEXT] [--verbose]"

CHAT = [{"role": "user", "content": "hi"}]


def valid_bodies(model):
    native = {"input_tokens": [1, 2, 3], "max_output_tokens": 2}
    return {
        "/api/show": {"model": model},
        "/api/chat": {"model": model, "messages": CHAT, "stream": False, "options": {"num_predict": 2}},
        "/api/generate": {"model": model, "prompt": "hi", "stream": False, "options": {"num_predict": 2}},
        "/tokenize": {"content": "hello"},
        "/v1/tokenize": {"content": "hello"},
        "/detokenize": {"tokens": [1, 2, 3]},
        "/v1/detokenize": {"tokens": [1, 2, 3]},
        "/apply-template": {"messages": CHAT},
        "/v1/apply-template": {"messages": CHAT},
        "/v1/model/load": {"model_id": "probe-missing", "model_path": "/nonexistent"},
        "/v1/model/unload": {"model_id": "probe-missing"},
        "/v1/embeddings": {"model": model, "input": "hi"},
        "/v1/embedding_records": {"model": model, "records": [{"id": "a", "text": "hi"}]},
        "/v1/messages": {"model": model, "max_tokens": 2, "messages": CHAT},
        "/v1/completions": {"model": model, "prompt": "hi", "max_tokens": 2},
        "/v1/responses": {"model": model, "input": "hi", "max_output_tokens": 2},
        "/v1/chat/completions": {"model": model, "messages": CHAT, "max_tokens": 2},
        "/chat/completions": {"model": model, "messages": CHAT, "max_tokens": 2},
        "/v1/step": {},
        "/v1/requests": dict(native, model=model),
        "/v1/requests/1/cancel": {},
        "/v1/generate/stream": dict(native, model=model),
        "/v1/generate": dict(native, model=model),
        "/v1/audio/transcriptions": None,
        "/v1/audio/translations": None,
    }


GET_ROUTES = ["/health", "/healthz", "/v1/discovery", "/metrics", "/v1/runtime", "/v1/models",
              "/api/tags", "/api/ps", "/api/version", "/props", "/slots", "/v1/requests/1", "/v1/requests/abc"]

WRONG_KINDS = [("string", '"abc"'), ("negative", "-1"), ("huge", "1" + "0" * 30), ("fraction", "1.5"),
               ("null", "null"), ("object", '{"a":1}'), ("array", "[]"), ("boolean", "true"), ("nan", "NaN"),
               ("infinity", "Infinity"), ("beyond-f32", "1e39")]

JSON = {"Content-Type": "application/json"}


def body_cases(valid, over_limit):
    text = json.dumps(valid).encode()
    cases = [
        ("not json", b"hello world", JSON), ("truncated", text[:-3], JSON), ("array", b"[]", JSON),
        ("array of numbers", b"[1,2,3]", JSON), ("string", b'"x"', JSON), ("number", b"42", JSON),
        ("null", b"null", JSON), ("empty", b"", JSON), ("empty object", b"{}", JSON), ("blank", b"   ", JSON),
        ("text/plain", text, {"Content-Type": "text/plain"}), ("no content type", text, {}),
        ("trailing bytes", text + b" x", JSON), ("duplicate key", b'{"model":"a",' + text[1:], JSON),
        ("unknown key", json.dumps(dict(valid, probe_unknown=1)).encode(), JSON),
        ("unknown model", json.dumps(dict(valid, model="probe-no-such-model")).encode(), JSON),
        ("non-utf8", text.replace(b'"hi"', b'"h\xff\xfe"', 1).replace(b'"hello"', b'"he\xc3("', 1), JSON),
        ("lone surrogate", text.replace(b'"hi"', b'"\\ud800"', 1), JSON),
        ("deep array", b"[" * 100000 + b"]" * 100000, JSON),
        ("deep object", b'{"a":' * 50000 + b"1" + b"}" * 50000, JSON),
        ("byte order mark", b"\xef\xbb\xbf" + text, JSON),
    ]
    if over_limit:
        cases.append(("over the body limit", b'{"x":"' + b"a" * over_limit + b'"}', JSON))
    for key in valid:
        for kind, literal in WRONG_KINDS:
            member = json.dumps(valid[key])
            swapped = text.replace(b'"%s": %s' % (key.encode(), member.encode()),
                                   b'"%s": %s' % (key.encode(), literal.encode()), 1)
            cases.append((f"{key}={kind}", swapped, JSON))
    return cases


def multipart_cases(over_limit):
    def form(parts, boundary="b"):
        out = b""
        for name, value, filename in parts:
            disposition = b'Content-Disposition: form-data; name="' + name + b'"'
            if filename:
                disposition += b'; filename="' + filename + b'"'
            out += b"--" + boundary.encode() + b"\r\n" + disposition + b"\r\n\r\n" + value + b"\r\n"
        return out + b"--" + boundary.encode() + b"--\r\n"
    mp = {"Content-Type": "multipart/form-data; boundary=b"}
    cases = [
        ("no content type", b"abc", {}), ("json content type", b"{}", JSON),
        ("no boundary", b"abc", {"Content-Type": "multipart/form-data"}), ("empty", b"", mp),
        ("truncated", form([(b"file", b"RIFF", b"a.wav")])[:30], mp),
        ("no file", form([(b"model", b"x", None)]), mp),
        ("garbage audio", form([(b"file", b"\x00\xff" * 64, b"a.wav")]), mp),
        ("temperature NaN", form([(b"temperature", b"NaN", None), (b"file", b"x", b"a.wav")]), mp),
        ("non-utf8 model", form([(b"model", b"\xff\xfe", None), (b"file", b"x", b"a.wav")]), mp),
        ("wrong boundary", form([(b"file", b"x", b"a.wav")], "other"), mp),
    ]
    if over_limit:
        cases.append(("over the body limit", form([(b"file", b"a" * over_limit, b"a.wav")]), mp))
    return cases


class Probe:
    def __init__(self, args):
        self.args = args
        self.faults = []
        self.sent = 0

    def send(self, method, path, body=b"", headers=None, auth=True):
        headers = dict(headers or {})
        if auth and self.args.api_key:
            headers.setdefault("Authorization", "Bearer " + self.args.api_key)
        conn = http.client.HTTPConnection(self.args.host, self.args.port, timeout=self.args.timeout)
        start = time.time()
        try:
            conn.putrequest(method, path, skip_accept_encoding=True)
            for name, value in headers.items():
                conn.putheader(name, value)
            conn.putheader("Content-Length", str(len(body)))
            conn.endheaders()
            if body:
                conn.send(body)
            reply = conn.getresponse()
            data = reply.read()
            return reply.status, data, time.time() - start
        except Exception as e:  # a reset, a closed connection or the time limit
            return None, repr(e).encode(), time.time() - start
        finally:
            conn.close()

    def check(self, label, method, path, body=b"", headers=None, auth=True):
        self.sent += 1
        status, data, took = self.send(method, path, body, headers, auth)
        fault = status is None or status >= 500 or took > self.args.timeout
        if fault:
            self.faults.append(f"{status} {method} {path} [{label}] {took:.1f}s {data[:200]!r}")
        if fault or self.args.verbose:
            print(f"{'FAULT' if fault else 'ok':5} {status} {method} {path} [{label}] {took:.2f}s {data[:160]!r}",
                  flush=True)
        health, _, _ = self.send("GET", "/health", auth=False)
        if health != 200:
            self.faults.append(f"the server stopped answering /health after {method} {path} [{label}]")
            return False
        return True

    def run(self):
        model = self.args.model
        for template in GET_ROUTES:
            path = template.format(model=model)
            if self.args.only and self.args.only not in path:
                continue
            for label, method, body in [("wrong method POST", "POST", b"{}"), ("wrong method DELETE", "DELETE", b""),
                                        ("body on GET", "GET", b"garbage")]:
                if not self.check(label, method, path, body, JSON):
                    return
            if not self.check("query junk", "GET", path + "?model=%ff%fe&x"):
                return
        for path, valid in valid_bodies(model).items():
            if self.args.only and self.args.only not in path:
                continue
            for method in ("GET", "PUT"):
                if not self.check("wrong method " + method, method, path):
                    return
            cases = multipart_cases(self.args.over_limit_bytes) if valid is None else body_cases(
                valid, self.args.over_limit_bytes)
            for label, body, headers in cases:
                if not self.check(label, "POST", path, body, headers):
                    return
            if self.args.api_key:
                for label, value in [("no token", None), ("wrong token", "Bearer probe-wrong"),
                                     ("token and one more byte", "Bearer " + self.args.api_key + "x"),
                                     ("tab after the scheme", "Bearer\t" + self.args.api_key),
                                     ("other scheme", "Basic " + self.args.api_key)]:
                    headers = dict(JSON)
                    if value is not None:
                        headers["Authorization"] = value
                    if not self.check(label, "POST", path, b"{}", headers, auth=False):
                        return


def main(argv):
    parser = argparse.ArgumentParser(prog="route_probe", usage=USAGE[len("usage: "):], add_help=False)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=31418)
    parser.add_argument("--model", default="tiny")
    parser.add_argument("--api-key", default="")
    parser.add_argument("--over-limit-bytes", type=int, default=0,
                        help="size of the over-limit bodies; 0 leaves them out")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--only", default="", help="probe only the routes whose path holds this text")
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("-h", "--help", action="store_true")
    args, unknown = parser.parse_known_args(argv)
    if args.help:
        print(USAGE)
        print(__doc__)
        return 0
    if unknown:
        print(USAGE, file=sys.stderr)
        print(f"route_probe: unknown argument {unknown[0]}", file=sys.stderr)
        return 2
    probe = Probe(args)
    probe.run()
    print(f"{probe.sent} requests, {len(probe.faults)} fault(s)")
    for fault in probe.faults:
        print("  " + fault)
    return 1 if probe.faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
