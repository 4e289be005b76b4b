// The Deraz Ariz weight index: absent, well formed, and each refusal with its text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "model/families/qwen4_exp/index.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::put_text;
using testing::TempDir;

// Reads one directory twice, before and after the index file is written, so absence shows up as a
// successful empty optional and not as an error.
TEST(Qwen4ExpWeightIndex, AbsentOrResolved) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path canonical = fs::canonical(root);
  auto none = qwen4_exp::read_weight_index(root, canonical);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // The two weight files have to exist before the second read, because each entry is resolved on
  // disk.
  put_text(root / "a.safetensors", "x");
  put_text(root / "b.safetensors", "x");
  put_text(root / qwen4_exp::kWeightIndexFile,
           R"({"metadata": {"total_size": 2}, "weight_map": {"w1": "a.safetensors", "w2": "b.safetensors",
               "w1": "b.safetensors"}})");
  auto index = qwen4_exp::read_weight_index(root, canonical);
  ASSERT_TRUE(index.ok()) << error_text(index);
  ASSERT_TRUE(index->has_value());
  // Three members with two distinct names leave two entries.
  EXPECT_EQ((*index)->size(), 2u);
  // The expected path starts from the canonical root: resolved paths come back with symbolic links
  // followed, and a temporary directory may itself lie behind one.
  EXPECT_EQ((*index)->at("w1"), canonical / "b.safetensors");  // the last occurrence counts
  EXPECT_EQ((*index)->at("w2"), canonical / "b.safetensors");
}

TEST(Qwen4ExpWeightIndex, Refusals) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path canonical = fs::canonical(root);
  const std::string path = (root / qwen4_exp::kWeightIndexFile).string();
  put_text(root / "a.safetensors", "x");
  const std::pair<std::string, std::string> cases[] = {
      {"{", "invalid layer tensor layout: cannot parse " + path + ": "},
      {"[]", "invalid layer tensor layout: " + path + " is missing a weight_map object"},
      {R"({"weight_map": []})", "invalid layer tensor layout: " + path + " is missing a weight_map object"},
      // The key that sorts first is reported.
      {R"({"weight_map": {"z": 1, "b": 2}})",
       "invalid layer tensor layout: " + path + ": weight_map entry \"b\" is not a string"},
      {R"({"weight_map": {"unused": "gone.safetensors"}})",
       "weight file not found or empty: cannot resolve gone.safetensors inside " + root.string() +
           ": No such file or directory (os error 2)"},
  };
  for (const auto& [text, expected] : cases) {
    // Each case overwrites the index of the case before, while a.safetensors stays in place
    // throughout.
    put_text(root / qwen4_exp::kWeightIndexFile, text);
    const std::string got = error_text(qwen4_exp::read_weight_index(root, canonical));
    // Only the prefix is compared, which leaves the parser's own detail after the last colon open.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << text;
  }
  // rfind with position 0 can match at the start alone, so a result of 0 means that the text
  // begins with the expected message.
  EXPECT_EQ(error_text(qwen4_exp::resolve_in_root(root, canonical, "../outside"))
                .rfind("weight file not found or empty: cannot resolve ../outside inside " + root.string() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace zo::model
