// The speech routes of the running program on a synthetic Whisper pack, driven by the official
// OpenAI Python client (the PyPI package "openai", installed by scripts/setup.d/python-env.sh): a
// WAV and an MP3 made in the test, transcribed and translated in each response format, the refused
// form fields as the client's own errors, and bad uploads sent as plain HTTP (no file, a wrong
// field name, garbage bytes, 3 MB of garbage, 300 MB) after which the server still answers. A
// missing client fails the test under CI and skips it elsewhere.

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/app/e2e/server_process.h"
#include "test_pack/whisper_pack.h"

namespace zo::server::e2e {
namespace {

// Prints one JSON line with every answer (the client's errors as {error, status, code, message}, the
// plain uploads' refusals as {status, code, message}).
constexpr std::string_view kAudioScript = R"PY(
import io, json, math, os, socket, struct, subprocess, sys, tempfile, threading, urllib.error, urllib.parse
import urllib.request, wave
import openai

base, model = sys.argv[1], sys.argv[2]
client = openai.OpenAI(base_url=base, api_key="sekret", max_retries=0, timeout=120)

# One second of a 440 Hz tone, 16-bit PCM at 16 kHz.
rate = 16000
buf = io.BytesIO()
with wave.open(buf, "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(b"".join(struct.pack("<h", round(12000 * math.sin(2 * math.pi * 440 * i / rate)))
                           for i in range(rate)))
wav = buf.getvalue()
mp3 = None
with tempfile.TemporaryDirectory() as tmp:
    try:
        subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=330:sample_rate=22050:duration=1", "-ac", "1", "-f", "mp3", "-y",
                        os.path.join(tmp, "tone.mp3")], check=True, timeout=60)
        with open(os.path.join(tmp, "tone.mp3"), "rb") as f:
            mp3 = f.read()
    except (OSError, subprocess.SubprocessError):
        mp3 = None

def file():
    return ("tone.wav", wav, "audio/wav")

def attempt(call):
    try:
        return call()
    except openai.APIStatusError as e:
        return {"error": type(e).__name__, "status": e.status_code, "code": e.code,
                "message": e.body["message"] if isinstance(e.body, dict) else e.message}

def reading(status, text):
    try:
        j = json.loads(text)
        return {"status": status, "code": j["error"]["code"], "message": j["error"]["message"]}
    except (ValueError, KeyError, TypeError):
        return {"status": status, "text": text}

# A multipart form posted as it is given: (name, value) fields and (name, bytes, filename) files.
def form(parts):
    boundary = "zoFormBoundary7"
    body = b""
    for part in parts:
        disposition = 'form-data; name="%s"' % part[0]
        if len(part) == 3:
            disposition += '; filename="%s"' % part[2]
        value = part[1] if isinstance(part[1], bytes) else part[1].encode()
        body += b"--" + boundary.encode() + b"\r\nContent-Disposition: " + disposition.encode() + b"\r\n\r\n"
        body += value + b"\r\n"
    body += b"--" + boundary.encode() + b"--\r\n"
    req = urllib.request.Request(base + "/audio/transcriptions", data=body, method="POST", headers={
        "Authorization": "Bearer sekret", "Content-Type": "multipart/form-data; boundary=" + boundary})
    try:
        with urllib.request.urlopen(req, timeout=120) as res:
            return reading(res.status, res.read().decode())
    except urllib.error.HTTPError as e:
        return reading(e.code, e.read().decode())

# 300 MB declared up front (past the 256 MiB default limit): the server answers before the body
# is read and may close the connection while the client still writes, so the reply is read while
# a second thread writes, and a write error after the reply is expected.
def huge():
    url = urllib.parse.urlsplit(base)
    size = 300 * 1024 * 1024
    head = b'--XyZ\r\nContent-Disposition: form-data; name="file"; filename="big.wav"\r\n\r\n'
    tail = b"\r\n--XyZ--\r\n"
    sock = socket.create_connection((url.hostname, url.port), timeout=60)
    sock.sendall(("POST %s/audio/transcriptions HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer sekret\r\n"
                  "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: %d\r\n\r\n"
                  % (url.path, url.netloc, len(head) + size + len(tail))).encode() + head)
    answered = threading.Event()

    def pump():
        if answered.wait(0.3):
            return
        chunk = bytes([7]) * (1 << 20)
        try:
            for _ in range(size // len(chunk)):
                if answered.is_set():
                    return
                sock.sendall(chunk)
            sock.sendall(tail)
        except OSError:
            pass

    writer = threading.Thread(target=pump)
    writer.start()
    reply = b""
    try:
        while True:
            data = sock.recv(1 << 16)
            if not data:
                break
            reply += data
            head_end = reply.find(b"\r\n\r\n")
            if head_end >= 0:
                lengths = [int(line.split(b":", 1)[1]) for line in reply[:head_end].split(b"\r\n")
                           if line.lower().startswith(b"content-length:")]
                if lengths and len(reply) >= head_end + 4 + lengths[0]:
                    break
    except OSError as e:
        if not reply:
            reply = None
            error = str(e)
    answered.set()
    try:
        sock.shutdown(socket.SHUT_RDWR)  # wakes a write the server no longer reads
    except OSError:
        pass
    writer.join()
    sock.close()
    if reply is None:
        return {"status": "error", "message": error}
    head_end = reply.find(b"\r\n\r\n")
    status = int(reply.split(b" ", 2)[1]) if reply.startswith(b"HTTP/") else "unreadable"
    return reading(status, reply[head_end + 4:].decode(errors="replace") if head_end >= 0 else "")

out = {}
out["json"] = client.audio.transcriptions.create(file=file(), model=model).to_dict()
out["text"] = client.audio.transcriptions.create(file=file(), model=model, response_format="text")
out["verbose"] = client.audio.transcriptions.create(file=file(), model=model, response_format="verbose_json",
                                                    language=" EN ", temperature=0, prompt="").to_dict()
out["translated"] = client.audio.translations.create(file=file(), model=model, response_format="verbose_json").to_dict()
if mp3:
    out["mp3"] = client.audio.transcriptions.create(file=("tone.mp3", mp3, "audio/mpeg"), model=model,
                                                    response_format="verbose_json").to_dict()
out["srt"] = attempt(lambda: client.audio.transcriptions.create(file=file(), model=model, response_format="srt"))
out["prompt"] = attempt(lambda: client.audio.transcriptions.create(file=file(), model=model, prompt=" "))
out["temperature"] = attempt(lambda: client.audio.transcriptions.create(file=file(), model=model, temperature=0.5))
out["timestamps"] = attempt(lambda: client.audio.transcriptions.create(
    file=file(), model=model, response_format="verbose_json", timestamp_granularities=["word"]))
out["language"] = attempt(lambda: client.audio.transcriptions.create(file=file(), model=model, language="english"))
out["other_model"] = attempt(lambda: client.audio.transcriptions.create(file=file(), model="nope"))
out["no_file"] = form([("model", model)])
out["wrong_field"] = form([("audio", wav, "tone.wav"), ("model", model)])
out["two_files"] = form([("file", wav, "a.wav"), ("file", wav, "b.wav")])
out["garbage"] = form([("file", b"this is not audio at all", "x.wav")])
# Three megabytes, past a body limit fitted to the context of a text model: a speech model's
# uploads keep the full limit, so these bytes reach the decoder.
out["large_garbage"] = form([("file", bytes([7]) * (3 << 20), "x.wav")])
out["huge"] = huge()
out["after"] = client.audio.transcriptions.create(file=file(), model=model).to_dict()
print(json.dumps(out))
)PY";

// Turns one member of a JSON object into text, so that every check below is a plain string
// comparison whatever the member's type. A string comes back without quotes, another value as its
// JSON text (400 as "400", an empty array as "[]", null as "null"), and a key that is not there as
// "<absent>", so a missing member shows up in the failure output instead of crashing the test.
std::string field(const base::json::Value& v, std::string_view key) {
  const base::json::Value* f = v.find(key);
  // The null test has to come first, because both other branches dereference f.
  return f == nullptr ? "<absent>" : f->is_string() ? f->as_string() : base::json::write(*f);
}

// One server and one script run serve the whole test: the script makes all its requests first and
// prints a single JSON object, and the checks only read that. The calls that must succeed are not
// wrapped in the script's attempt(), so a refusal there ends the script before it prints and fails
// the test at result.ok().
TEST(AudioClientTest, TranscribesAndTranslatesInEveryFormatAndRefusesBadUploads) {
  ZO_REQUIRE_PYTHON_CLIENT("openai");

  // Declared before the server so that it is destroyed after it: the pack's folder outlives the
  // process that serves from it. The client script is given the same folder.
  TempDir dir;
  ASSERT_TRUE(zo::tools::write_whisper_pack(dir.path() / "pack", {}).ok());
  const std::string model_id = "whisper-tiny";
  // The key has to match the "sekret" written into kAudioScript, which uses it in the OpenAI
  // client and in the hand-written headers of form() and huge(). No upload limit is passed,
  // because huge() counts on the default one to be exceeded.
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  // The address ends in "/v1" because the client appends its routes to it, and form() and huge()
  // append "/audio/transcriptions" to the same base themselves.
  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  // The two arguments become argv[1] and argv[2] of the script. The model id is the one given to
  // the server, so only the "other_model" request names a model that is not served.
  auto result = run_python_client(dir.path(), kAudioScript, {base_url, model_id});
  // Everything below reads through *result, so the test has to stop here on a failure. The
  // server's stderr is added because the cause may be on its side.
  ASSERT_TRUE(result.ok()) << result.error() << server.stderr_text();
  const base::json::Value& r = *result;

  // The three formats carry the same text; only verbose_json has the language and duration.
  const std::string text = field(*r.find("json"), "text");
  // Two empty answers would also be equal, so the comparisons with this text mean something only
  // if it is not empty.
  EXPECT_FALSE(text.empty());
  // The whole object is compared, so an extra member such as a language or a duration fails as
  // well as a wrong text.
  EXPECT_EQ(base::json::write(*r.find("json")),
            base::json::write(base::json::Value(base::json::Object{{"text", text}})));
  // In this format the client returns the body as a plain string, not an object. The match is
  // exact, so even a line feed added at the end would fail.
  EXPECT_EQ(r.find("text")->as_string(), text);
  const base::json::Value& verbose = *r.find("verbose");
  EXPECT_EQ(field(verbose, "task"), "transcribe");
  // The padded, upper-case code is accepted, while the full name "english" is refused in the table
  // below.
  EXPECT_EQ(field(verbose, "language"), " EN ");  // echoed as given
  // An assertion, since the next line dereferences the member.
  ASSERT_NE(verbose.find("duration"), nullptr) << base::json::write(verbose);
  // The WAV has 16000 frames at 16000 Hz, which is exactly 1.0 second, so no tolerance is needed
  // here, unlike for the MP3.
  EXPECT_EQ(verbose.find("duration")->as_f64(), std::optional<double>(1.0));  // the client reads it as a float
  EXPECT_EQ(field(verbose, "text"), text);
  // The list has to be present and empty; a reply without it would read "<absent>".
  EXPECT_EQ(field(verbose, "segments"), "[]");
  const base::json::Value& translated = *r.find("translated");
  EXPECT_EQ(field(translated, "task"), "translate");
  // The translation request names no language, so only the member's presence is checked, not its
  // value.
  EXPECT_NE(field(translated, "language"), "<absent>");
  // The script adds this key only when ffmpeg could make the file, so on a machine without ffmpeg
  // these checks are passed over.
  if (const base::json::Value* mp3 = r.find("mp3")) {
    EXPECT_EQ(field(*mp3, "task"), "transcribe");
    // Accepts 0.9 to 1.1 seconds. A missing duration makes std::stod throw on "<absent>", which
    // GoogleTest reports as a failure of this test.
    EXPECT_NEAR(std::stod(field(*mp3, "duration")), 1.0, 0.1);  // the encoder pads the last frame
    // Not compared with the WAV's text: this is another tone (330 Hz, made at 22050 Hz), so the
    // answer may differ.
    EXPECT_FALSE(field(*mp3, "text").empty());
  }

  // The client's refusals arrive as its BadRequestError; the plain uploads carry no client class.
  struct Refusal {
    // The request's key in the script's output, also used as the trace label.
    const char* key;
    // The Python class name of the client's exception; null means that the reply must have no
    // "error" member, as for the uploads sent by form() and huge().
    const char* error;
    int status;
    // Null leaves the code unchecked.
    const char* code;
    // A part of the message that must occur in it; null leaves the message unchecked.
    const char* message;
  };
  // "no_file" and "wrong_field" expect the same message because a part named "audio" does not
  // count as the file. "two_files" and both garbage rows send no model field, yet must be refused
  // for the file itself. "large_garbage" expects 400 and not 413, which shows that 3 MB passes the
  // size limit that "huge" exceeds.
  const Refusal refusals[] = {
      {"srt", "BadRequestError", 400, "unsupported_parameter",
       "response_format 'srt' is unsupported; use json, text, or verbose_json"},
      {"prompt", "BadRequestError", 400, "unsupported_parameter",
       "prompt is not yet supported by the native Whisper decoder"},
      {"temperature", "BadRequestError", 400, "unsupported_parameter",
       "native Whisper currently supports greedy decoding only (temperature=0)"},
      {"timestamps", "BadRequestError", 400, "unsupported_parameter",
       "timestamp_granularities require timestamp decoding, which is not yet supported"},
      {"language", "BadRequestError", 400, "invalid_request", "unsupported Whisper language: english"},
      {"other_model", "BadRequestError", 400, "model_not_found", nullptr},
      {"no_file", nullptr, 400, "invalid_request", "multipart field 'file' is required"},
      {"wrong_field", nullptr, 400, "invalid_request", "multipart field 'file' is required"},
      {"two_files", nullptr, 400, "invalid_request", "multipart field 'file' may only be provided once"},
      {"garbage", nullptr, 400, "invalid_audio", nullptr},
      {"large_garbage", nullptr, 400, "invalid_audio", nullptr},
      {"huge", nullptr, 413, nullptr, nullptr},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.key);
    const base::json::Value* v = r.find(c.key);
    // Leaves the test at the first missing key, as the lines below dereference v.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(field(*v, "error"), c.error ? c.error : "<absent>") << base::json::write(*v);
    // Compared as text because huge() may put a word in place of the number: "error" when the
    // connection broke without a reply, "unreadable" when the reply was not HTTP. Either one then
    // fails as a plain mismatch with "413".
    EXPECT_EQ(field(*v, "status"), std::to_string(c.status)) << base::json::write(*v);
    if (c.code) {
      EXPECT_EQ(field(*v, "code"), c.code) << base::json::write(*v);
    }
    if (c.message) {
      EXPECT_NE(field(*v, "message").find(c.message), std::string::npos) << base::json::write(*v);
    }
  }
  // The script's last request repeats the first one, with the same WAV and the same options, so
  // the text must be equal.
  EXPECT_EQ(field(*r.find("after"), "text"), text);  // still serving after the bad uploads
}

}  // namespace
}  // namespace zo::server::e2e
