// The speech routes' form reading: field rules and refusals, part by part.

#include <gtest/gtest.h>

#include "server/openai_routes/audio.h"

namespace zo::server::openai_routes {
namespace {

std::string audio_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (name == "file") body += "; filename=\"a.wav\"\r\nContent-Type: audio/wav";
    body += "\r\n\r\n" + value + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

TEST(AudioRequestTest, FieldRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* code;  // nullptr: accepted
    const char* message;
  };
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
    if (c.code == nullptr) {
      EXPECT_TRUE(r.ok()) << r.error().body.error.message;
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 400);
    EXPECT_EQ(r.error().body.error.code, c.code);
    EXPECT_EQ(r.error().body.error.message, c.message);
  }
}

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
  EXPECT_EQ(r->language, " EN ");
  EXPECT_EQ(r->response_format, "verbose_json");
  EXPECT_EQ(r->file, "RIFF....");

  const std::string broken = "--XyZ\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nabc";
  http::MultipartReader bad(broken, "XyZ");
  auto e = parse_audio_request(bad);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().body.error.code, "invalid_request");
  EXPECT_EQ(e.error().body.error.message.rfind("invalid multipart audio request: ", 0), 0u);
}

}  // namespace
}  // namespace zo::server::openai_routes
