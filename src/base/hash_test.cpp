#include "base/hash.h"

#include <gtest/gtest.h>

namespace zo::base {
namespace {

TEST(Sha256, StandardVectorsOneShotAndIncremental) {
  const struct {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256_hex(c.in), c.hex);
    Sha256 h;
    // Uneven pieces cross the 64-byte block boundaries at different places.
    size_t pos = 0;
    for (size_t step = 1; pos < c.in.size(); step = step * 3 % 97 + 1) {
      const size_t n = std::min(step, c.in.size() - pos);
      h.update(std::string_view(c.in).substr(pos, n));
      pos += n;
    }
    EXPECT_EQ(h.finish_hex(), c.hex);
  }
  const auto d = sha256("abc");
  EXPECT_EQ(d[0], 0xba);
  EXPECT_EQ(d[31], 0xad);
}

TEST(Sha256, FinishTwiceIsABrokenInvariant) {
  Sha256 h;
  h.update("x");
  (void)h.finish();
  EXPECT_THROW(h.update("y"), CheckFailure);
  EXPECT_THROW((void)h.finish(), CheckFailure);
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.ok()) << enc << ": " << dec.error();
    EXPECT_EQ(*dec, raw);
  }
  EXPECT_EQ(base64_encode(std::string("\xfb\xff\xbf", 3), Base64Alphabet::kUrlSafe), "-_-_");
  EXPECT_EQ(base64_encode("fo", Base64Alphabet::kUrlSafe, false), "Zm8");
  EXPECT_EQ(*base64_decode("Zm8", Base64Alphabet::kUrlSafe, false), "fo");
  EXPECT_EQ(*base64_decode("-_-_", Base64Alphabet::kUrlSafe), std::string("\xfb\xff\xbf", 3));
}

TEST(Base64, RefusesHostileInput) {
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"Zg=", "invalid base64 length"},
      {"Zg", "invalid base64 length"},
      {"Z===", "invalid base64 padding"},
      {"====", "invalid base64 padding"},
      {"Zm9v====", "invalid base64 padding"},
      {"Zg==Zg==", "invalid base64 padding"},
      {"Zm=v", "invalid base64 padding"},
      {"Zm9v\n", "invalid base64 length"},
      {"Zm 9", "invalid base64 character at offset 2"},
      {"Zm9-", "invalid base64 character at offset 3"},
      {"Zm9\xc3\xa9", "invalid base64 length"},
      {"Zh==", "invalid base64 trailing bits"},
      {"Zm9=", "invalid base64 trailing bits"},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
  EXPECT_EQ(base64_decode("Zm8=", Base64Alphabet::kStandard, false).error(), "invalid base64 padding");
  EXPECT_EQ(base64_decode("+/+/", Base64Alphabet::kUrlSafe).error(), "invalid base64 character at offset 0");
}

TEST(Fnv1a, KnownValues) {
  static_assert(fnv1a32("") == 0x811c9dc5u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
  static_assert(fnv1a64("") == 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace zo::base

namespace zo::base {
namespace {

// SipHash-1-3 under the key whose bytes are 00..0f, over messages 00, 01, ... of each length
// (the published reference value for the empty message, the rest from a plain reference run),
// and the all-zero key over nothing.
TEST(SipHash13, ReferenceValues) {
  struct Case {
    std::uint64_t k0, k1;
    std::size_t length;
    std::uint64_t want;
  };
  constexpr std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const Case cases[] = {
      {0, 0, 0, 0xd1fba762150c532cULL},    {k0, k1, 0, 0xabac0158050fc4dcULL}, {k0, k1, 1, 0xc9f49bf37d57ca93ULL},
      {k0, k1, 7, 0xd3927d989bb11140ULL},  {k0, k1, 8, 0x369095118d299a8eULL}, {k0, k1, 15, 0xd320d86d2a519956ULL},
      {k0, k1, 20, 0xc0dc2f46a6cce040ULL},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (std::size_t i = 0; i < c.length; ++i) bytes.push_back(static_cast<char>(i));
    EXPECT_EQ(siphash13(c.k0, c.k1, bytes), c.want) << "length " << c.length;
  }
}

}  // namespace
}  // namespace zo::base
