/*
 * Checks record encoding end to end: two specs describe a nested pair of structs, a filled record
 * is encoded, written compactly and compared with exact text, then read back and written again. A
 * second pass over the same record checks pretty layout with empty containers and a non-finite
 * number. The expected strings pin field order, so reordering a kFields tuple breaks them.
 */
#include "base/json_encode.h"

#include <gtest/gtest.h>

#include <limits>

namespace zo::base::json {
namespace {

enum class Mode { kFast, kSlowPath };

struct Inner {
  float eps = 1e-6f;
  std::optional<uint32_t> bits;
};

struct Outer {
  std::string name;
  Mode mode = Mode::kFast;
  std::vector<Inner> blocks;
  std::optional<std::string> note;
  std::map<std::string, int64_t> counts;
  double ratio = 0.1;
};

}  // namespace

// A specialisation has to sit in the namespace of its primary template, so the unnamed namespace
// closes before the specs and reopens after them.
template <>
struct EnumSpec<Mode> {
  static constexpr std::string_view kName = "Mode";
  static constexpr std::array<std::pair<std::string_view, Mode>, 2> kVariants = {{
      {"fast", Mode::kFast},
      {"slow_path", Mode::kSlowPath},
  }};
};

template <>
struct RecordSpec<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields = std::tuple{
      field("eps", &Inner::eps, kDefault),
      field("bits", &Inner::bits, kDefault | kSkipIfNone),
  };
};

template <>
struct RecordSpec<Outer> {
  static constexpr std::string_view kName = "Outer";
  static constexpr auto kFields = std::tuple{
      field("name", &Outer::name),
      field("mode", &Outer::mode, kDefault),
      field("blocks", &Outer::blocks, kDefault),
      field("note", &Outer::note, kDefault),
      field("counts", &Outer::counts, kDefault),
      field("ratio", &Outer::ratio, kDefault),
  };
};

namespace {

TEST(JsonEncode, RecordsRoundTrip) {
  Outer o;
  o.name = "x\n";
  o.mode = Mode::kSlowPath;
  // The first block has no bits and its field carries kSkipIfNone, so the key vanishes; the empty
  // note lacks that flag and shows up as null.
  o.blocks = {Inner{}, Inner{0.1f, 4}};
  o.counts = {{"b", -2}, {"a", 1}};
  std::string text = write(to_value(o));
  EXPECT_EQ(text, R"({"name":"x\n","mode":"slow_path","blocks":[{"eps":1e-6},{"eps":0.1,"bits":4}],)"
                  R"("note":null,"counts":{"a":1,"b":-2},"ratio":0.1})");
  auto back = from_text<Outer>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // Comparing the rewritten text covers every field without needing operator== on the structs.
  EXPECT_EQ(write(to_value(*back)), text);
  EXPECT_EQ(back->blocks[1].eps, 0.1f);

  o.ratio = std::numeric_limits<double>::infinity();
  o.blocks.clear();
  o.counts.clear();
  EXPECT_EQ(write_pretty(to_value(o)),
            "{\n  \"name\": \"x\\n\",\n  \"mode\": \"slow_path\",\n  \"blocks\": [],\n"
            "  \"note\": null,\n  \"counts\": {},\n  \"ratio\": null\n}");
}

}  // namespace
}  // namespace zo::base::json
