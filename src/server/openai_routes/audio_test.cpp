// The speech routes: the form's field rules and refusals, part by part, and the order in which
// the route checks the model, the upload, the audio and the response format.

#include <gtest/gtest.h>

#include <fstream>

#include "base/json.h"
#include "base/temp_dir.h"
#include "server/openai_routes/audio.h"
#include "server/state/test_support.h"

namespace zo::server::openai_routes {
namespace {

// Builds a multipart body by hand with the boundary XyZ, which the readers and the content-type
// header in these tests must repeat. Parts keep the order of the vector, and a name may come
// twice, which the duplicate and last-value cases rely on. Values go in unescaped, so a value must
// not hold a delimiter line of its own.
std::string audio_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    // Only the file part gets a filename and its own content type; the other parts are plain form
    // fields.
    if (name == "file") body += "; filename=\"a.wav\"\r\nContent-Type: audio/wav";
    // The first CRLF ends the last header and the second makes the blank line after which the
    // value starts. The CRLF behind the value belongs to the next delimiter, not to the value.
    body += "\r\n\r\n" + value + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

// Feeds each form straight to parse_audio_request, without a model or a route. The accepted
// temperature cases carry no file at all, because a missing file is refused by the route and not
// while the form is read.
TEST(AudioRequestTest, FieldRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* code;  // nullptr: accepted
    const char* message;
  };
  // Temperature has two refusals: text that does not read as a number is invalid_request, while a
  // number other than zero is unsupported_parameter. So "zero" gets the first and "0.5" the
  // second; "inf" and "NaN" count as numbers here, but "nan(1)" does not. "-0" passes because it
  // compares equal to zero.
  const Case cases[] = {
      {"empty prompt", {{"file", "RIFF"}, {"prompt", ""}}, nullptr, ""},
      {"space prompt",
       {{"prompt", " "}},
       "unsupported_parameter",
       "prompt is not yet supported by the native Whisper decoder"},
      {"zero", {{"temperature", "0"}}, nullptr, ""},
      {"zero point zero", {{"temperature", "0.0"}}, nullptr, ""},
      {"negative zero", {{"temperature", "-0"}}, nullptr, ""},
      {"leading space", {{"temperature", " 0"}}, "invalid_request", "temperature must be a finite number"},
      {"word", {{"temperature", "zero"}}, "invalid_request", "temperature must be a finite number"},
      {"empty", {{"temperature", ""}}, "invalid_request", "temperature must be a finite number"},
      {"plus zero", {{"temperature", "+0"}}, nullptr, ""},
      {"nan with payload", {{"temperature", "nan(1)"}}, "invalid_request", "temperature must be a finite number"},
      {"half",
       {{"temperature", "0.5"}},
       "unsupported_parameter",
       "native Whisper currently supports greedy decoding only (temperature=0)"},
      {"inf",
       {{"temperature", "inf"}},
       "unsupported_parameter",
       "native Whisper currently supports greedy decoding only (temperature=0)"},
      {"NaN",
       {{"temperature", "NaN"}},
       "unsupported_parameter",
       "native Whisper currently supports greedy decoding only (temperature=0)"},
      {"timestamps",
       {{"timestamp_granularities[]", "word"}},
       "unsupported_parameter",
       "timestamp_granularities require timestamp decoding, which is not yet supported"},
      {"timestamps plain",
       {{"timestamp_granularities", "word"}},
       "unsupported_parameter",
       "timestamp_granularities require timestamp decoding, which is not yet supported"},
      {"two files",
       {{"file", "a"}, {"file", "b"}},
       "invalid_request",
       "multipart field 'file' may only be provided once"},
      {"refusal stops reading",
       {{"prompt", "x"}, {"file", "a"}, {"file", "b"}},
       "unsupported_parameter",
       "prompt is not yet supported by the native Whisper decoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = audio_form(c.fields);
    http::MultipartReader reader(body, "XyZ");
    auto r = parse_audio_request(reader);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a value.
    if (c.code == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().body.error.message;
      continue;
    }
    // An ASSERT, since the lines below read error(), which needs a failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().body.error.code, c.code);
    EXPECT_EQ(r.error().body.error.message, c.message);
  }
}

// Covers the fields that may repeat, in contrast to a second file, which is refused, and then a
// body that breaks off.
TEST(AudioRequestTest, LastValueWinsAndOthersAreSkipped) {
  const std::string body = audio_form({{"model", "a"},
                                       {"language", "de"},
                                       {"response_format", "text"},
                                       {"stuff", "ignored"},
                                       {"model", "b"},
                                       {"language", " EN "},
                                       {"response_format", "verbose_json"},
                                       {"file", "RIFF...."}});
  http::MultipartReader reader(body, "XyZ");
  auto r = parse_audio_request(reader);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->model, "b");
  // The language comes back with its spaces and capitals: reading the form does not normalise it.
  EXPECT_EQ(r->language, " EN ");
  EXPECT_EQ(r->response_format, "verbose_json");
  EXPECT_EQ(r->file, "RIFF....");

  // The body stops after "abc" with no closing delimiter, so the reader fails inside the model
  // part.
  const std::string broken = "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nabc";
  http::MultipartReader bad(broken, "XyZ");
  auto e = parse_audio_request(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().body.error.code, "invalid_request");
  // rfind with position 0 can match only at the start, which makes this a prefix test; the
  // reader's own detail after the colon is left open.
  EXPECT_EQ(e.error().body.error.message.rfind("invalid multipart audio request: ", 0), 0u);
}

// A mono 16-bit PCM WAV of `samples` at 16 kHz.
std::string wav_16k(const std::vector<std::int16_t>& samples) {
  // Appends the low `bytes` bytes of v, lowest first, as RIFF wants them: 16000 is 0x3E80 and
  // becomes 80 3E 00 00.
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::string w = "RIFF";
  // The RIFF size counts all that follows this field: 4 bytes of "WAVE", 24 of the fmt chunk, 8 of
  // the data chunk's header, then the samples. Four samples give 8 data bytes, a size of 44 and a
  // file of 52 bytes.
  le(w, 36 + data_bytes, 4);
  w += "WAVEfmt ";
  le(w, 16, 4);
  le(w, 1, 2);      // PCM
  le(w, 1, 2);      // mono
  le(w, 16000, 4);  // rate
  // The rate times the block alignment, 16000 * 2; it has to change along with the rate, channels
  // or sample width.
  le(w, 32000, 4);  // bytes per second
  le(w, 2, 2);      // block alignment
  le(w, 16, 2);     // bits per sample
  w += "data";
  le(w, data_bytes, 4);
  // The cast gives the two's complement bits, so -1000 is 0xFC18 and is written as 18 FC.
  for (std::int16_t s : samples) le(w, static_cast<std::uint16_t>(s), 2);
  return w;
}

// The route over a model whose manifest names `family`; the session behind it (deterministic,
// without a Whisper model) refuses the transcription itself. One request at a time is admitted,
// so a refusal that kept its admission or media slot would turn the repeat into a 429.
TEST(AudioRouteTest, ChecksRunInOrderAndRefusalsKeepNothing) {
  // The directories must outlive every service started below, since the session configurations
  // point into them.
  base::TempDir whisper_dir("zo-audio-route-whisper");
  std::ofstream(whisper_dir.path() / "model-manifest.json") << R"({"model_family":"whisper","tensors":[]})";
  base::TempDir qwen_dir("zo-audio-route-qwen");
  std::ofstream(qwen_dir.path() / "model-manifest.json") << R"({"model_family":"qwen3","tensors":[]})";
  // The "cut wav" case drops the last 3 of this file's 52 bytes, which leaves 5 data bytes where
  // the header promises 8.
  const std::string wav = wav_16k({0, 1000, -1000, 0});
  struct Case {
    const char* name;
    bool whisper;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
    std::string code;
    std::string message;
  };
  // Several cases break two rules at once, and the expected error shows which check comes first:
  // the model family before the missing file, the missing file before the format, and decoding
  // before the format.
  const std::vector<Case> cases = {
      {"not whisper, no file",
       false,
       {{"model", "m"}},
       400,
       "invalid_request",
       "audio transcription/translation requires a loaded native Whisper model"},
      {"not whisper, with file",
       false,
       {{"file", wav}},
       400,
       "invalid_request",
       "audio transcription/translation requires a loaded native Whisper model"},
      {"unknown model", true, {{"model", "other"}, {"file", wav}}, 400, "model_not_found", ""},
      {"no file", true, {{"response_format", "srt"}}, 400, "invalid_request", "multipart field 'file' is required"},
      {"undecodable audio before the format",
       true,
       {{"file", "OggS...."}, {"response_format", "srt"}},
       400,
       "invalid_audio",
       "inline audio must be PCM WAV or MP3"},
      {"empty wav", true, {{"file", wav_16k({})}}, 400, "invalid_audio", "audio contains no samples"},
      {"cut wav",
       true,
       {{"file", wav.substr(0, wav.size() - 3)}},
       400,
       "invalid_audio",
       "failed to decode WAV audio: "},
      {"format after decoding",
       true,
       {{"file", wav}, {"response_format", "srt"}},
       400,
       "unsupported_parameter",
       "response_format 'srt' is unsupported; use json, text, or verbose_json"},
      {"format compared exactly",
       true,
       {{"file", wav}, {"response_format", "JSON"}},
       400,
       "unsupported_parameter",
       "response_format 'JSON' is unsupported; use json, text, or verbose_json"},
      {"session without whisper",
       true,
       {{"file", wav}, {"language", "  "}, {"response_format", "verbose_json"}},
       503,
       "unsupported_host",
       "speech transcription requires a loaded native Whisper model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh configuration, service and app, so nothing held by one case can
    // affect the next.
    sdk::EngineSessionConfig config = state::testing::deterministic_session_config();
    config.mlx_model_artifacts_dir = c.whisper ? whisper_dir.path() : qwen_dir.path();
    auto [service, report] = state::testing::spawn_deterministic_service();
    // The model is served under the id "m", so a form that names "other" ends in model_not_found.
    state::LiveState live = state::make_live_state("m", nullptr, std::move(service), std::move(report),
                                                   std::make_shared<const sdk::EngineSessionConfig>(config));
    state::ServerLimits limits;
    limits.max_concurrent_requests = 1;
    state::AppState app = state::AppState::build(std::move(live), {}).with_limits(limits);
    // All three requests go to the same app, and the first path comes round again after the other
    // task. With a limit of one, a slot kept by any of them would show as a 429 in the next.
    for (const char* path : {"/v1/audio/transcriptions", "/v1/audio/translations", "/v1/audio/transcriptions"}) {
      http::Request req("POST", path, audio_form(c.fields));
      req.headers.set("content-type", "multipart/form-data; boundary=XyZ");
      const bool translate = std::string_view(path) == "/v1/audio/translations";
      http::Response res = translate ? audio_translations(app, req) : audio_transcriptions(app, req);
      EXPECT_EQ(res.status, c.status) << path << ": " << res.body;
      auto json = base::json::parse(res.body);
      ASSERT_TRUE(json.ok()) << res.body;
      const base::json::Value* error = json->find("error");
      ASSERT_NE(error, nullptr) << res.body;
      EXPECT_EQ(error->find("code")->as_string(), c.code);
      // The error type follows from the status: the 400 cases expect invalid_request_error, the
      // 503 case server_error.
      EXPECT_EQ(error->find("type")->as_string(), c.status < 500 ? "invalid_request_error" : "server_error");
      // Only the start of the message is compared, so a case can leave out the detail a decoder
      // adds after its fixed text.
      EXPECT_EQ(error->find("message")->as_string().substr(0, c.message.size()), c.message);
    }
    // Retires the model once its requests are answered, and a failure to do so fails the case.
    ASSERT_TRUE(state::AppState::retire(app.snapshot()).ok());
  }
}

}  // namespace
}  // namespace zo::server::openai_routes
