#include "server/multimodal/inline_media.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace zo::server::multimodal {
namespace {

std::string media_outcome(const MediaResult<InlinePayload>& r) {
  if (!r.ok()) return r.error().message;
  return r->media_type + "|" + std::string(r->bytes.begin(), r->bytes.end());
}

TEST(InlineMedia, DataUris) {
  struct Case {
    std::string uri;
    std::string want;
    MediaError::Kind kind;
  };
  const std::string remote = "only inline base64 data: URIs are supported for media (no remote URLs)";
  const std::vector<Case> cases = {
      {"https://example.invalid/a.png", remote, MediaError::Kind::Unsupported},
      {"DATA:image/png;base64,AAAA", remote, MediaError::Kind::Unsupported},
      {"data", remote, MediaError::Kind::Unsupported},
      {"data:", "malformed data: URI (missing comma)", MediaError::Kind::InvalidInput},
      {"data:image/png;base64", "malformed data: URI (missing comma)", MediaError::Kind::InvalidInput},
      {"data:text/plain,hello", "data: URI media must be base64-encoded", MediaError::Kind::Unsupported},
      {"data:;base64,AAAA", std::string("|") + std::string(3, '\0'), MediaError::Kind::InvalidInput},
      {"data:image/png;charset=x;base64,QUJD", "image/png|ABC", MediaError::Kind::InvalidInput},
      {"data:a;base64, \n QUI= \n", "a|AB", MediaError::Kind::InvalidInput},
      {"data:a;base64,   ", "empty media payload (no base64 data)", MediaError::Kind::InvalidInput},
  };
  for (const Case& c : cases) {
    auto r = decode_data_uri(c.uri);
    EXPECT_EQ(media_outcome(r), c.want) << c.uri;
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind, c.kind) << c.uri;
    }
  }
  for (const char* bad : {"QUI", "QUJ=", "QU JD", "QU-D", "QU_D"}) {
    auto r = decode_base64(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message.rfind("invalid base64 media payload: ", 0), 0u) << r.error().message;
  }
  EXPECT_EQ(decode_base64("\xe3\x80\x80QUJD\xc2\xa0").value(), (std::vector<std::uint8_t>{'A', 'B', 'C'}));
}

TEST(InlineMedia, ReadJson) {
  base::TempDir dir("zo-media-json");
  const std::string good = (dir.path() / "processor_config.json").string();
  std::ofstream(good) << R"({"patch_size": 16})";
  auto ok = read_json(good);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->is_object());
  const std::string trailing = (dir.path() / "preprocessor_config.json").string();
  std::ofstream(trailing) << R"({"a": 1} x)";
  for (const std::string& path : {(dir.path() / "missing.json").string(), trailing, dir.path().string()}) {
    auto r = read_json(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().kind, MediaError::Kind::Config);
  }
  EXPECT_EQ(read_json((dir.path() / "missing.json").string()).error().message,
            "missing.json: No such file or directory (os error 2)");
  EXPECT_EQ(read_json(trailing).error().message.rfind("preprocessor_config.json: ", 0), 0u);
}

}  // namespace
}  // namespace zo::server::multimodal
