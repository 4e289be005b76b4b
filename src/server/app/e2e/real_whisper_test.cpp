// The real openai/whisper-tiny checkpoint served by the program as a user serves a hub download:
// the plain hub folder (transformers layout, no manifest) given to --mlx-model-artifacts-dir,
// converted at its first load, then every spoken clip of the committed reference posted to
// /v1/audio/transcriptions as a plain multipart upload; each answer is transformers' text
// (tools/reference/whisper_reference.py). The folder is a temporary one of links to the
// hub-cache snapshot, so the manifest the first load writes stays out of the cache.

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/real_model_cache.h"
#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

fs::path testdata() { return fs::path(ZO_SOURCE_DIR) / "src" / "model" / "whisper" / "testdata"; }

// A multipart form of the clip as "file" and the given fields.
std::string multipart(const std::string& boundary, const std::string& wav,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  }
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"clip.wav\"\r\n";
  body += "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--" + boundary + "--\r\n";
  return body;
}

TEST(RealWhisper, TheServedHubCheckpointTranscribesEveryClipAsTheReference) {
  auto text = base::read_file((testdata() / "whisper_tiny_reference.json").string());
  ASSERT_TRUE(text.ok());
  const Value reference = base::json::parse(*text).value();
  const std::string repo = reference.find("model")->as_string();
  ZO_REQUIRE_REAL_MODEL(snapshot, repo, reference.find("commit")->as_string());
  TempDir dir;
  const fs::path model = dir.path() / "whisper-tiny";
  fs::create_directories(model);
  for (const fs::directory_entry& e : fs::directory_iterator(snapshot)) {
    fs::create_symlink(fs::canonical(e.path()), model / e.path().filename());
  }
  ServerProcess server({"--mlx-model-artifacts-dir", model.string(), "--model-id", "whisper-tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  for (const Value& clip : reference.find("clips")->items()) {
    const std::string name = clip.find("name")->as_string();
    SCOPED_TRACE(name);
    auto wav = base::read_file((testdata() / clip.find("file")->as_string()).string());
    ASSERT_TRUE(wav.ok());
    const std::string boundary = "zoRealWhisper" + name;
    http::Headers headers;
    headers.set("content-type", "multipart/form-data; boundary=" + boundary);
    // The model load of the first request is part of the wait on a busy machine.
    auto res = server.request("POST", "/v1/audio/transcriptions", headers,
                              multipart(boundary, *wav, {{"model", "whisper-tiny"}, {"language", "en"}}),
                              std::chrono::seconds(120));
    ASSERT_TRUE(res.ok()) << res.error();
    ASSERT_EQ(res->status, 200) << res->body;
    auto answer = base::json::parse(res->body);
    ASSERT_TRUE(answer.ok()) << res->body;
    const Value* said = answer->find("text");
    ASSERT_TRUE(said != nullptr && said->is_string()) << res->body;
    EXPECT_EQ(said->as_string(), clip.find("text")->as_string());
  }
  EXPECT_TRUE(fs::is_regular_file(model / "model-manifest.json"));
  EXPECT_FALSE(fs::exists(snapshot / "model-manifest.json"));
}

}  // namespace
}  // namespace zo::server::e2e
