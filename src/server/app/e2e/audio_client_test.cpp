// The speech routes of the running program on a synthetic Whisper pack, driven by the official
// OpenAI JavaScript client (npm "openai", scripts/setup.d/openai-client.sh) on Node.js: a WAV
// and an MP3 made in the test, transcribed and translated in each response format, the refused
// form fields, and bad uploads (no file, a wrong field name, garbage bytes, 3 MB of garbage,
// 300 MB) after which the server still answers. Skipped when Node.js or the client is missing.

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/app/e2e/server_process.h"
#include "test_pack/whisper_pack.h"

namespace zo::server::e2e {
namespace {

// Prints one JSON line with every answer (errors as {status, code, message}).
constexpr std::string_view kAudioScript = R"JS(
const OpenAI = require(process.argv[2]);
const { toFile } = require(process.argv[2]);
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const base = process.argv[3];
const model = process.argv[4];
const client = new OpenAI({ baseURL: base, apiKey: 'sekret', maxRetries: 0 });

// One second of a 440 Hz tone, 16-bit PCM at 16 kHz.
const rate = 16000;
const pcm = Buffer.alloc(rate * 2);
for (let i = 0; i < rate; i++) pcm.writeInt16LE(Math.round(12000 * Math.sin(2 * Math.PI * 440 * i / rate)), i * 2);
const header = Buffer.alloc(44);
header.write('RIFF', 0); header.writeUInt32LE(36 + pcm.length, 4); header.write('WAVE', 8);
header.write('fmt ', 12); header.writeUInt32LE(16, 16); header.writeUInt16LE(1, 20); header.writeUInt16LE(1, 22);
header.writeUInt32LE(rate, 24); header.writeUInt32LE(rate * 2, 28); header.writeUInt16LE(2, 32);
header.writeUInt16LE(16, 34); header.write('data', 36); header.writeUInt32LE(pcm.length, 40);
const wav = Buffer.concat([header, pcm]);
let mp3 = null;
try {
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
    'sine=frequency=330:sample_rate=22050:duration=1', '-ac', '1', '-f', 'mp3', '-y', path.join(__dirname, 'tone.mp3')]);
  mp3 = fs.readFileSync(path.join(__dirname, 'tone.mp3'));
} catch (e) { mp3 = null; }

const failure = (e) => ({ status: e.status, code: e.code, message: e.error ? e.error.message : e.message });
const attempt = async (call) => { try { return await call(); } catch (e) { return failure(e); } };
const form = async (fields) => {
  const body = new FormData();
  for (const [k, v] of fields) body.append(k, v);
  const res = await fetch(base + '/audio/transcriptions', {
    method: 'POST', body, headers: { authorization: 'Bearer sekret' } });
  const text = await res.text();
  try { const j = JSON.parse(text); return { status: res.status, code: j.error.code, message: j.error.message }; }
  catch (e) { return { status: res.status, text }; }
};
// 300 MB declared up front (past the 256 MiB default limit): the server answers before the body
// is read and may close the connection while the client still writes, so the reply is taken as
// soon as it arrives.
const huge = () => new Promise((resolve) => {
  const http = require('http');
  const size = 300 * 1024 * 1024;
  const head = Buffer.from('--XyZ\r\nContent-Disposition: form-data; name="file"; filename="big.wav"\r\n\r\n');
  const tail = Buffer.from('\r\n--XyZ--\r\n');
  const req = http.request(base + '/audio/transcriptions', { method: 'POST', headers: {
    authorization: 'Bearer sekret', 'content-type': 'multipart/form-data; boundary=XyZ',
    'content-length': head.length + size + tail.length } });
  let done = false;
  req.on('response', (res) => {
    let text = '';
    res.on('data', (d) => { text += d; });
    res.on('end', () => {
      done = true;
      try { const j = JSON.parse(text); resolve({ status: res.statusCode, code: j.error.code, message: j.error.message }); }
      catch (e) { resolve({ status: res.statusCode, text }); }
    });
  });
  // A write error after the reply (the server closed the connection) is expected; wait for the
  // reply a little before giving up on it.
  req.on('error', (e) => { setTimeout(() => { if (!done) resolve({ status: 'error', message: String(e) }); }, 2000); });
  req.flushHeaders();
  req.write(head);
  const chunk = Buffer.alloc(1 << 20, 7);
  let sent = 0;
  const pump = () => {
    while (sent < size) {
      sent += chunk.length;
      if (!req.write(chunk)) { req.once('drain', pump); return; }
    }
    req.end(tail);
  };
  setTimeout(() => { if (!done) pump(); }, 300);
});
(async () => {
  const file = () => toFile(wav, 'tone.wav', { type: 'audio/wav' });
  const out = {};
  out.json = await client.audio.transcriptions.create({ file: await file(), model });
  out.text = await client.audio.transcriptions.create({ file: await file(), model, response_format: 'text' });
  out.verbose = await client.audio.transcriptions.create({
    file: await file(), model, response_format: 'verbose_json', language: ' EN ', temperature: 0, prompt: '' });
  out.translated = await client.audio.translations.create({ file: await file(), model, response_format: 'verbose_json' });
  if (mp3) out.mp3 = await client.audio.transcriptions.create({
    file: await toFile(mp3, 'tone.mp3', { type: 'audio/mpeg' }), model, response_format: 'verbose_json' });
  out.srt = await attempt(async () => client.audio.transcriptions.create({ file: await file(), model, response_format: 'srt' }));
  out.prompt = await attempt(async () => client.audio.transcriptions.create({ file: await file(), model, prompt: ' ' }));
  out.temperature = await attempt(async () => client.audio.transcriptions.create({ file: await file(), model, temperature: 0.5 }));
  out.timestamps = await attempt(async () => client.audio.transcriptions.create({
    file: await file(), model, response_format: 'verbose_json', timestamp_granularities: ['word'] }));
  out.language = await attempt(async () => client.audio.transcriptions.create({ file: await file(), model, language: 'english' }));
  out.other_model = await attempt(async () => client.audio.transcriptions.create({ file: await file(), model: 'nope' }));
  out.no_file = await form([['model', model]]);
  out.wrong_field = await form([['audio', new Blob([wav]), 'tone.wav'], ['model', model]]);
  out.two_files = await form([['file', new Blob([wav]), 'a.wav'], ['file', new Blob([wav]), 'b.wav']]);
  out.garbage = await form([['file', new Blob([Buffer.from('this is not audio at all')]), 'x.wav']]);
  // Three megabytes, past a body limit fitted to the context of a text model: a speech model's
  // uploads keep the full limit, so these bytes reach the decoder.
  out.large_garbage = await form([['file', new Blob([Buffer.alloc(3 << 20, 7)]), 'x.wav']]);
  out.huge = await huge();
  out.after = await client.audio.transcriptions.create({ file: await file(), model });
  console.log(JSON.stringify(out));
})().catch((e) => { console.error(e && e.stack ? e.stack : String(e)); process.exit(3); });
)JS";

std::string field(const base::json::Value& v, std::string_view key) {
  const base::json::Value* f = v.find(key);
  return f == nullptr ? "<absent>" : f->is_string() ? f->as_string() : base::json::write(*f);
}

TEST(AudioClientTest, TranscribesAndTranslatesInEveryFormatAndRefusesBadUploads) {
  const std::filesystem::path module = npm_client_dir("ZO_OPENAI_CLIENT_DIR", "openai-client") / "node_modules/openai";
  if (auto missing = node_client_missing(module / "package.json", "openai-client.sh")) GTEST_SKIP() << *missing;

  TempDir dir;
  ASSERT_TRUE(zo::tools::write_whisper_pack(dir.path() / "pack", {}).ok());
  const std::string model_id = "whisper-tiny";
  ServerProcess server(
      {"--mlx-model-artifacts-dir", (dir.path() / "pack").string(), "--model-id", model_id, "--api-key", "sekret"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  const std::string base_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto result = run_node_client(dir.path(), kAudioScript, {module.string(), base_url, model_id});
  ASSERT_TRUE(result.ok()) << result.error() << server.stderr_text();
  const base::json::Value& r = *result;

  // The three formats carry the same text; only verbose_json has the language and duration.
  const std::string text = field(*r.find("json"), "text");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(base::json::write(*r.find("json")),
            base::json::write(base::json::Value(base::json::Object{{"text", text}})));
  EXPECT_EQ(r.find("text")->as_string(), text);
  const base::json::Value& verbose = *r.find("verbose");
  EXPECT_EQ(field(verbose, "task"), "transcribe");
  EXPECT_EQ(field(verbose, "language"), " EN ");  // echoed as given
  EXPECT_EQ(field(verbose, "duration"), "1");
  EXPECT_EQ(field(verbose, "text"), text);
  EXPECT_EQ(field(verbose, "segments"), "[]");
  const base::json::Value& translated = *r.find("translated");
  EXPECT_EQ(field(translated, "task"), "translate");
  EXPECT_NE(field(translated, "language"), "<absent>");
  if (const base::json::Value* mp3 = r.find("mp3")) {
    EXPECT_EQ(field(*mp3, "task"), "transcribe");
    EXPECT_NEAR(std::stod(field(*mp3, "duration")), 1.0, 0.1);  // the encoder pads the last frame
    EXPECT_FALSE(field(*mp3, "text").empty());
  }

  struct Refusal {
    const char* key;
    int status;
    const char* code;
    const char* message;
  };
  const Refusal refusals[] = {
      {"srt", 400, "unsupported_parameter", "response_format 'srt' is unsupported; use json, text, or verbose_json"},
      {"prompt", 400, "unsupported_parameter", "prompt is not yet supported by the native Whisper decoder"},
      {"temperature", 400, "unsupported_parameter",
       "native Whisper currently supports greedy decoding only (temperature=0)"},
      {"timestamps", 400, "unsupported_parameter",
       "timestamp_granularities require timestamp decoding, which is not yet supported"},
      {"language", 400, "invalid_request", "unsupported Whisper language: english"},
      {"other_model", 400, "model_not_found", nullptr},
      {"no_file", 400, "invalid_request", "multipart field 'file' is required"},
      {"wrong_field", 400, "invalid_request", "multipart field 'file' is required"},
      {"two_files", 400, "invalid_request", "multipart field 'file' may only be provided once"},
      {"garbage", 400, "invalid_audio", nullptr},
      {"large_garbage", 400, "invalid_audio", nullptr},
      {"huge", 413, nullptr, nullptr},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.key);
    const base::json::Value* v = r.find(c.key);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(field(*v, "status"), std::to_string(c.status)) << base::json::write(*v);
    if (c.code) {
      EXPECT_EQ(field(*v, "code"), c.code) << base::json::write(*v);
    }
    if (c.message) {
      EXPECT_NE(field(*v, "message").find(c.message), std::string::npos) << base::json::write(*v);
    }
  }
  EXPECT_EQ(field(*r.find("after"), "text"), text);  // still serving after the bad uploads
}

}  // namespace
}  // namespace zo::server::e2e
