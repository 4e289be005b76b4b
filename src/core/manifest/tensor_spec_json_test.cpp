// Reading and writing tensor entries inside a manifest.

#include <gtest/gtest.h>

#include "core/manifest/manifest_json.h"

namespace zo::core {
namespace {

// Manifest text up to the opening bracket of the tensor list; doc() adds the entry and closes list
// and object. It holds no line break, so an error column inside an entry is this text's length
// plus the position in the entry.
constexpr const char* kPrefix = R"({"schema_version": "zo.native_model.v1", "model_family": "qwen3", )"
                                R"("tensor_format": "safetensors", "layer_count": 2, "hidden_size": 64, )"
                                R"("attention_head_count": 4, "attention_head_dim": 16, "kv_head_count": 2, )"
                                R"("vocab_size": 100, "tensors": [)";

// The required keys of an entry, without braces so that others can be put in front. The 4 * 8 bf16
// elements take two bytes each, which gives the 64 bytes declared.
constexpr const char* kBase = R"("name": "w", "role": "attention_q", "dtype": "bf16", "shape": [4, 8], )"
                              R"("file": "m.safetensors", "offset_bytes": 0, "length_bytes": 64)";

std::string doc(const std::string& entry) { return kPrefix + entry + "]}"; }
// A non-empty `extra` must end in a comma, since the base keys follow directly. Coming first, an
// extra "name" makes the base one the duplicate that the reader reports.
std::string entry(const std::string& extra) { return "{" + extra + kBase + "}"; }

// A failed read is recorded as a test failure and yields a default entry, so the caller's checks
// can continue without touching an element that is not there.
NativeTensorSpec read_entry(const std::string& e) {
  auto m = read_native_model_manifest(doc(e));
  EXPECT_TRUE(m.ok()) << e << "\n" << (m.ok() ? "" : m.error().to_string());
  if (!m.ok() || m->tensors.size() != 1) return {};
  return m->tensors[0];
}

// Runs the whole round trip: text to manifest, manifest to value, then the single tensor entry
// back to text. A failure is returned as text too, so the caller's comparison prints the reason.
std::string written_entry(const std::string& e) {
  auto m = read_native_model_manifest(doc(e));
  if (!m.ok()) return "read failed: " + m.error().to_string();
  auto v = native_model_manifest_to_value(*m);
  if (!v.ok()) return "write failed";
  return base::json::write(v->find("tensors")->items().at(0));
}

TEST(TensorSpecJson, OptionalKeysAndWriteBack) {
  const NativeTensorSpec plain = read_entry(entry(""));
  EXPECT_FALSE(plain.layer_index.has_value());
  EXPECT_FALSE(plain.source_tensor_type.has_value());
  EXPECT_FALSE(plain.quantization.has_value());
  EXPECT_FALSE(plain.quantized_source.has_value());
  EXPECT_FALSE(plain.source_quantized);
  EXPECT_EQ(plain.shape, (std::vector<std::uint64_t>{4, 8}));

  struct Case {
    std::string extra;
    std::string written;
  };
  // Output is compact and in field order. The required keys after the optional ones are the same
  // in each case, hence the shared tail.
  const std::string tail = R"("shape":[4,8],"file":"m.safetensors","offset_bytes":0,"length_bytes":64})";
  // What the cases settle: a false "source_quantized" and explicit nulls are left out on writing,
  // an unknown key is accepted but not kept, a missing "offset_bytes" in the packed source is
  // written as 0, and a positional quantisation list comes back as an object.
  const Case cases[] = {
      {"", R"({"name":"w","role":"attention_q","dtype":"bf16",)" + tail},
      {R"("source_quantized": false, )", R"({"name":"w","role":"attention_q","dtype":"bf16",)" + tail},
      {R"("source_quantized": true, )",
       R"({"name":"w","role":"attention_q","dtype":"bf16","source_quantized":true,)" + tail},
      {R"("layer_index": null, "quantization": null, "source_tensor_type": null, )",
       R"({"name":"w","role":"attention_q","dtype":"bf16",)" + tail},
      {R"("layer_index": 1, "source_tensor_type": "BF16", "extra_key": {"a": [1]}, )",
       R"({"name":"w","role":"attention_q","layer_index":1,"dtype":"bf16","source_tensor_type":"BF16",)" + tail},
      {R"("quantized_source": {"format": "q4_k", "file": "a.gguf", "length_bytes": 9}, )",
       R"({"name":"w","role":"attention_q","dtype":"bf16","quantized_source":{"format":"q4_k","file":"a.gguf","offset_bytes":0,"length_bytes":9},)" +
           tail},
      {R"("quantization": ["mxfp4", 32, 4], )",
       R"({"name":"w","role":"attention_q","dtype":"bf16","quantization":{"mode":"mxfp4","group_size":32,"bits":4},)" +
           tail},
  };
  for (const Case& c : cases) EXPECT_EQ(written_entry(entry(c.extra)), c.written) << c.extra;
}

// An enumeration value may be a plain text or an object with one key and a null value. Both forms
// are tried for roles, known and unknown.
TEST(TensorSpecJson, RolesAndEnumerationForms) {
  struct Case {
    std::string role;
    NativeTensorRole expected;
    std::string written;
  };
  const Case cases[] = {
      {R"("attention_q")", NativeTensorRole::AttentionQ, "attention_q"},
      {R"({"attention_q": null})", NativeTensorRole::AttentionQ, "attention_q"},
      {R"("Attention_q")", NativeTensorRole::Other, "other"},
      {R"("attention_q ")", NativeTensorRole::Other, "other"},
      {R"("future_role")", NativeTensorRole::Other, "other"},
      {R"("other")", NativeTensorRole::Other, "other"},
      {R"({"future_role": null})", NativeTensorRole::Other, "other"},
  };
  for (const Case& c : cases) {
    // The dtype uses the object form throughout, which covers that form for a second enumeration.
    const std::string e = R"({"name": "w", "role": )" + c.role +
                          R"(, "dtype": {"bf16": null}, "shape": [1], "file": "f", )"
                          R"("offset_bytes": 0, "length_bytes": 2})";
    const NativeTensorSpec t = read_entry(e);
    EXPECT_EQ(t.role, c.expected) << c.role;
    EXPECT_EQ(t.dtype, NativeTensorDataType::Bf16);
    // An unknown role does not survive a round trip: "future_role" is written back as "other".
    EXPECT_NE(written_entry(e).find("\"role\":\"" + c.written + "\""), std::string::npos) << c.role;
  }
}

TEST(TensorSpecJson, PositionalForm) {
  // Twelve values in field order, with null for the four optional fields. The 2 * 3 f32 elements
  // of four bytes match the length of 24.
  const NativeTensorSpec t =
      read_entry(R"(["w", "lm_head", null, "f32", null, false, null, null, [2, 3], "f", 8, 24])");
  EXPECT_EQ(t.name, "w");
  EXPECT_EQ(t.role, NativeTensorRole::LmHead);
  EXPECT_EQ(t.dtype, NativeTensorDataType::F32);
  EXPECT_EQ(t.offset_bytes, 8u);
  EXPECT_EQ(t.length_bytes, 24u);
}

// Entries placed in the document and the reader's message; `column` counts from the entry's
// first character (1-based).
TEST(TensorSpecJson, ReaderMessages) {
  struct Case {
    std::string entry;
    std::string message;
    std::size_t column;
  };
  // The column tells where the reader stopped. A missing field shows only at the closing brace:
  // {"name": "w"} has 13 characters, so column 13. An unknown variant or an out-of-range number is
  // reported at its last character: 4294967296, one more than a u32 can hold, starts at 17 and
  // ends at 26.
  const Case cases[] = {
      {R"({"name": "w"})", "missing field `role`", 13},
      {R"({"name": "w", "role": "lm_head", "shape": [1], "file": "f", "offset_bytes": 0})", "missing field `dtype`",
       78},
      {R"({"name": "w", "role": "lm_head", "dtype": "f16", "shape": [1], "file": "f", "length_bytes": 1})",
       "missing field `offset_bytes`", 94},
      {entry(R"("name": "v", )"), "duplicate field `name`", 20},
      {entry(R"("dtype": "F16", )"),
       "unknown variant `F16`, expected one of `f16`, `bf16`, "
       "`f32`, `i8`, `i64`, `u8`, `u32`, `q4_km`, `q5_km`, "
       "`q6_km`, `q8_zero`",
       15},
      {R"({"role": 5})", "expected value", 10},
      {R"({"role": null})", "expected value", 10},
      {R"({"role": ["lm_head"]})", "expected value", 10},
      {R"({"role": {"lm_head": 1}})", "invalid type: integer `1`, expected unit", 22},
      {entry(R"("layer_index": 4294967296, )"), "invalid value: integer `4294967296`, expected u32", 26},
      {R"({"offset_bytes": -1})", "invalid value: integer `-1`, expected u64", 19},
      {R"({"shape": [1, 2.5]})", "invalid type: floating point `2.5`, expected u64", 17},
      {R"({"shape": null})", "invalid type: null, expected a sequence", 14},
      {R"({"source_quantized": null})", "invalid type: null, expected a boolean", 25},
      {R"({"quantization": {}})", "missing field `mode`", 19},
      {R"({"quantization": {"mode": "affine", "bits": 4}})", "missing field `group_size`", 46},
      {R"({"quantization": 4})", "invalid type: integer `4`, expected struct NativeTensorQuantization", 18},
      {R"({"quantization": ["affine", 64]})",
       "invalid length 2, expected struct NativeTensorQuantization with 3 elements", 31},
      {R"({"quantized_source": {"format": "x", "file": "f"}})", "missing field `length_bytes`", 49},
      {R"({"quantized_source": "x"})", "invalid type: string \"x\", expected struct NativeQuantizedTensorSource", 24},
      {R"({"quantized_source": ["x", "f"]})",  // "offset_bytes" may be missing, "length_bytes" not
       "invalid length 3, expected struct NativeQuantizedTensorSource with 4 elements", 31},
      {R"(["w", "lm_head"])", "invalid length 3, expected struct NativeTensorSpec with 12 elements",
       16},  // the first required position missing is "dtype"
      {R"(["w", "lm_head", null, "f32", null, false, null, null, [2], "f", 8, 24, 0])", "trailing characters", 73},
      {R"("w")", "invalid type: string \"w\", expected struct NativeTensorSpec", 3},
  };
  // Columns count across the whole document, so the entry's first character is at start + 1.
  const std::size_t start = std::string(kPrefix).size();
  for (const Case& c : cases) {
    auto m = read_native_model_manifest(doc(c.entry));
    // Stops the test on an unexpected success, because the lines below read the error.
    ASSERT_FALSE(m.ok()) << c.entry;
    EXPECT_EQ(m.error().message, c.message) << c.entry;
    EXPECT_EQ(m.error().column, start + c.column) << c.entry;
  }
  // Cuts off the prefix's last character, the opening bracket, and puts an empty object where the
  // list belongs.
  auto not_a_list = read_native_model_manifest(std::string(kPrefix).substr(0, std::string(kPrefix).size() - 1) + "{}}");
  ASSERT_FALSE(not_a_list.ok());
  EXPECT_EQ(not_a_list.error().message, "invalid type: map, expected a sequence");
}

TEST(TensorSpecJson, NonUtf8PathsFailTheWrite) {
  // Starts from a valid manifest and sets the bad paths on the struct, so that only the writer
  // meets them.
  auto m = read_native_model_manifest(doc(entry("")));
  ASSERT_TRUE(m.ok());
  // The byte FF occurs nowhere in UTF-8.
  m->tensors[0].file = "bad\xFF.safetensors";
  auto text = write_native_model_manifest(*m);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "path contains invalid UTF-8 characters");
  // Repairs the first path, so the next failure can come only from the packed source's path.
  m->tensors[0].file = "ok.safetensors";
  // C0 AF has the bit pattern of a two-byte sequence but is an overlong form of "/", which UTF-8
  // forbids.
  m->tensors[0].quantized_source = NativeQuantizedTensorSource{"q", "\xC0\xAF", 0, 1};
  EXPECT_FALSE(write_native_model_manifest(*m).ok());
  m->tensors[0].quantized_source->file = "d\xC3\xA9j\xC3\xA0.gguf";  // valid UTF-8
  EXPECT_TRUE(write_native_model_manifest(*m).ok());
}

}  // namespace
}  // namespace zo::core
