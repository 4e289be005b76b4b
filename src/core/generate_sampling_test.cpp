/*
 * Reads GenerateSampling from JSON as a member of a small request body, so that error paths carry
 * the "sampling" prefix. Two helpers wrap a fragment into that body: read_sampling_ok returns the
 * parsed record and read_sampling_error the path and message. The tests cover defaults, the object
 * and array forms, and the errors.
 */
#include "core/generate_sampling.h"

#include <gtest/gtest.h>

#include "core/generate_sampling_json.h"

namespace zo::core {
namespace {

// A request body carrying the member, as the generate routes read it.
struct Body {
  std::optional<GenerateSampling> sampling;
};

}  // namespace
}  // namespace zo::core

// A specialisation has to be declared in a namespace enclosing the template and before
// from_text<Body> first uses it, which is why zo::core is closed here and reopened below.
template <>
struct zo::base::json::RecordSpec<zo::core::Body> {
  static constexpr std::string_view kName = "Body";
  static constexpr auto kFields = std::tuple{field("sampling", &zo::core::Body::sampling)};
};

namespace zo::core {
namespace {

namespace json = base::json;

GenerateSampling read_sampling_ok(const std::string& sampling) {
  // The fragment is pasted in as raw JSON, so a string value must bring its own quotes.
  auto body = json::from_text<Body>(R"({"sampling": )" + sampling + "}");
  EXPECT_TRUE(body.ok()) << sampling << ": " << (body.ok() ? "" : body.error().to_string());
  if (body.ok() && body->sampling) return *body->sampling;
  // After a failed reading the caller gets a record that differs from the defaults, so a
  // comparison with GenerateSampling{} cannot pass by accident.
  GenerateSampling unread;  // a value no reading gives
  unread.temperature = -99.0f;
  return unread;
}

std::string read_sampling_error(const std::string& sampling) {
  auto body = json::from_text<Body>(R"({"sampling": )" + sampling + "}");
  EXPECT_FALSE(body.ok()) << sampling;
  return body.ok() ? std::string() : body.error().path + ": " + body.error().message;
}

TEST(GenerateSampling, DefaultsFromEmptyForms) {
  EXPECT_EQ(read_sampling_ok("{}"), GenerateSampling{});
  EXPECT_EQ(read_sampling_ok("[]"), GenerateSampling{});
  // Null for the whole member leaves the optional empty, unlike "{}" and "[]", which give a record
  // full of defaults.
  auto null_member = json::from_text<Body>(R"({"sampling": null})");
  ASSERT_TRUE(null_member.ok());
  EXPECT_FALSE(null_member->sampling.has_value());
  const GenerateSampling d;
  EXPECT_EQ(d.ngram_window, 128u);
  EXPECT_EQ(d.top_p, 1.0f);
  EXPECT_EQ(d.repetition_penalty, 1.0f);
  EXPECT_FALSE(d.deterministic.has_value());
}

TEST(GenerateSampling, ObjectAndArrayForms) {
  EXPECT_EQ(read_sampling_ok(R"({"temperature": 1})").temperature, 1.0f);
  EXPECT_FALSE(read_sampling_ok(R"({"min_p": null})").min_p.has_value());
  // The largest 64-bit value; a reader going through a double could not keep it exact.
  EXPECT_EQ(read_sampling_ok(R"({"seed": 18446744073709551615})").seed, 18446744073709551615ULL);
  // Unknown keys are skipped whatever they hold, and "TOP_K" is one of them, so 5 stands.
  GenerateSampling unknown = read_sampling_ok(R"({"mirostat": {"x": [1]}, "top_k": 5, "TOP_K": 9})");
  EXPECT_EQ(unknown.top_k, 5u);
  // A short array fills the leading fields and leaves the others at their defaults.
  EXPECT_EQ(read_sampling_ok("[0.7]").temperature, 0.7f);
  // Null is accepted at positions four and six because those fields are optional. The tenth
  // element is deterministic and the eleventh ignore_eos.
  GenerateSampling full = read_sampling_ok("[0.7, 0.9, 40, null, 1.1, null, 3, 64, 42, true, false]");
  EXPECT_EQ(full.temperature, 0.7f);
  EXPECT_EQ(full.top_p, 0.9f);
  EXPECT_EQ(full.top_k, 40u);
  EXPECT_FALSE(full.min_p.has_value());
  EXPECT_EQ(full.repetition_penalty, 1.1f);
  EXPECT_FALSE(full.repetition_context_size.has_value());
  EXPECT_EQ(full.no_repeat_ngram_size, 3u);
  EXPECT_EQ(full.ngram_window, 64u);
  EXPECT_EQ(full.seed, 42u);
  EXPECT_EQ(full.deterministic, true);
  EXPECT_FALSE(full.ignore_eos);
}

TEST(GenerateSampling, ErrorsNameThePath) {
  // A number with a fraction part, a negative one and 2^32, one above the largest 32-bit value.
  for (const char* bad : {R"({"top_k": 40.0})", R"({"top_k": -1})", R"({"top_k": 4294967296})"}) {
    // rfind with start 0 can only match at the beginning, so a result of 0 means the message has
    // this prefix.
    EXPECT_EQ(read_sampling_error(bad).rfind("sampling.top_k: ", 0), 0u) << bad << " -> " << read_sampling_error(bad);
  }
  // ignore_eos is a plain bool, so null is an error here and does not mean absent.
  EXPECT_EQ(read_sampling_error(R"({"ignore_eos": null})").rfind("sampling.ignore_eos: invalid type: null", 0), 0u);
  EXPECT_EQ(read_sampling_error(R"({"top_k": 1, "top_k": 2})"), "sampling: duplicate field `top_k`");
  EXPECT_EQ(read_sampling_error(R"("fast")"),
            "sampling: invalid type: string \"fast\", expected struct GenerateSampling");
  // Array elements are named by index from zero, so the third value, top_k, is sampling[2].
  EXPECT_EQ(read_sampling_error(R"([0.7, 0.9, "x"])").rfind("sampling[2]: ", 0), 0u);
  // The array form has eleven positions: a twelfth element fails, whatever its value, where it
  // starts. logprobs is read from its key only.
  for (const char* twelfth : {"1", "true", "false"}) {
    const std::string array = std::string("[0.7, 0.9, 40, null, 1.1, null, 3, 64, 42, true, false, ") + twelfth + "]";
    EXPECT_EQ(read_sampling_error(array), "sampling: trailing characters") << array;
  }
  EXPECT_TRUE(read_sampling_ok(R"({"logprobs": true})").logprobs);
}

}  // namespace
}  // namespace zo::core
