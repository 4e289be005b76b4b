/*
 * Pins the digest format with fixed hex values, then checks that changing one input at a time
 * changes the result. The fixed values guard the byte layout itself, because a changed prefix,
 * field order or integer width would alter them while the inequality checks could still pass.
 */
#include "core/multimodal/media_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zo::core {
namespace {

TEST(MediaDigest, WorkedExamples) {
  const std::vector<float> one{1.0f};
  const std::string d = media_digest_f32(one, 1, "abc");
  EXPECT_EQ(d, "1d443ee16fa04f6a7372f367a2c5efca2159fe5e99a8b19d8b3ef7d56d69bf1b");
  const std::vector<std::string> list{d};
  EXPECT_EQ(ordered_media_digests_key(list), "6743f8ca42f5300836a01f60030f3d5af1a46043bd9e3017b556faf87d604fed");
  // An empty value list is still hashed: its byte count is 0, and the token count and identity
  // follow as usual.
  EXPECT_EQ(media_digest_f32({}, 1, "abc"), "0c705f1a55c32ae642812be0560b975b4c326d4733937c1d1bc973661ef84f0e");
}

TEST(MediaDigest, EveryInputChangesTheDigest) {
  const std::vector<float> base{0.0f, 2.5f};
  const std::vector<float> neg_zero{-0.0f, 2.5f};
  const std::string d = media_digest_f32(base, 4, "model-a");
  EXPECT_EQ(d, media_digest_f32(base, 4, "model-a"));
  EXPECT_NE(d, media_digest_f32(base, 5, "model-a"));
  EXPECT_NE(d, media_digest_f32(base, 4, "model-b"));
  // -0.0f compares equal to 0.0f but has its sign bit set, so this holds only because raw bits are
  // hashed.
  EXPECT_NE(d, media_digest_f32(neg_zero, 4, "model-a"));
  const std::string e = media_digest_f32(neg_zero, 4, "model-a");
  const std::vector<std::string> ab{d, e};
  const std::vector<std::string> ba{e, d};
  const std::vector<std::string> a{d};
  EXPECT_NE(ordered_media_digests_key(ab), ordered_media_digests_key(ba));
  // A list of one digest is hashed again rather than passed through.
  EXPECT_NE(ordered_media_digests_key(a), d);
}

TEST(MediaDigest, ItemIdentityCarriesTheLayoutAfterTheModelIdentity) {
  using namespace std::string_literals;
  const std::string id = media_item_identity("abc", {1, -1});
  // The s suffix keeps the embedded zero bytes. After the marker come the count 2, the value 1,
  // and -1 as eight 0xff bytes.
  EXPECT_EQ(id, "abc\0zo.media.layout\0"s + "\x02\0\0\0\0\0\0\0"s + "\x01\0\0\0\0\0\0\0"s + std::string(8, '\xff'));
  EXPECT_EQ(media_item_identity("abc", {}), "abc\0zo.media.layout\0"s + std::string(8, '\0'));
  // Each layout number, its count and the model identity keep items apart.
  const std::vector<float> v{0.5f};
  const std::string d = media_digest_f32(v, 1, media_item_identity("m", {1, 4, 8}));
  EXPECT_NE(d, media_digest_f32(v, 1, media_item_identity("m", {1, 8, 4})));
  // The extra 0 raises the layout count from 3 to 4 as well as adding eight zero bytes.
  EXPECT_NE(d, media_digest_f32(v, 1, media_item_identity("m", {1, 4, 8, 0})));
  EXPECT_NE(d, media_digest_f32(v, 1, media_item_identity("n", {1, 4, 8})));
  EXPECT_NE(d, media_digest_f32(v, 1, "m"));
}

}  // namespace
}  // namespace zo::core
