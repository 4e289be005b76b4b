/*
 * Checks the blob format from both sides: exact bytes for the writer, and parsed records or exact
 * errors for the reader. sample_blob supplies a valid input that tests read whole, cut short or
 * corrupt, while blob_with_k_record and the lambdas build inputs with one chosen defect. Most
 * reads go through read_bytes and error_of over a SliceSource; StreamSource and UnsizedSource
 * cover streams and sources of unknown length. Expected numbers follow from the header's field
 * order and the element sizes, so a format change has to be carried into them by hand.
 */
#include "model/kv/blob/kv_blob_format.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace zo::model::kv_blob {
namespace {

using Kind = MlxKVCacheSerializeError::Kind;

// Makes n four-byte elements whose bytes step by 7 and wrap at 256: seed 2 starts 2, 9, 16, 23.
// The values mean nothing as floats; different seeds let a test notice tensors that were swapped.
std::vector<std::uint8_t> float_bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n * 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return out;
}

// Tag 10 has 4-byte elements, matching float_bytes. Shape [1, 2, 4, 3] gives 24 elements and 96
// bytes, so put_tensor's size check holds for any shape without negative dimensions.
void put_f32_tensor(std::vector<std::uint8_t>& out, std::vector<std::int32_t> shape, std::uint8_t seed) {
  std::size_t n = 1;
  for (std::int32_t d : shape) n *= static_cast<std::size_t>(d);
  put_tensor(out, 10, shape, float_bytes(n, seed));
}

// A blob of seq_len 3 with one record of every restorable kind:
//   0 dense full attention (capacity 4), 1 ring of window 2 and capacity 3, 2 MLA,
//   3 linear with both states, 4 linear with conv only, 5 empty.
// `offsets` receives the byte offset of every section start (header, each record, each tensor).
std::vector<std::uint8_t> sample_blob(std::vector<std::size_t>* offsets = nullptr) {
  std::vector<std::uint8_t> b;
  auto mark = [&] {
    if (offsets) offsets->push_back(b.size());
  };
  // In field order: seq_len 3, growth count 5, position offset 0, 6 layers, rotary delta -2. The 6
  // must match the number of put_layer_kind calls below, or the reader stops early or runs out of
  // bytes.
  put_header(b, {3, 5, 0, 6, -2});
  mark();
  put_layer_kind(b, LayerKind::FullAttention);
  put_u64(b, 0);
  mark();
  put_f32_tensor(b, {1, 2, 4, 3}, 1);
  mark();
  put_f32_tensor(b, {1, 2, 4, 3}, 2);
  mark();
  put_layer_kind(b, LayerKind::FullAttention);
  // A nonzero window makes this a ring, so its capacity of 3 is measured against 2 and not against
  // seq_len.
  put_u64(b, 2);
  mark();
  put_f32_tensor(b, {1, 1, 3, 2}, 3);
  mark();
  put_f32_tensor(b, {1, 1, 3, 2}, 4);
  mark();
  put_layer_kind(b, LayerKind::Mla);
  mark();
  put_f32_tensor(b, {1, 1, 3, 4}, 5);
  mark();
  put_f32_tensor(b, {1, 1, 3, 2}, 6);
  mark();
  put_layer_kind(b, LayerKind::Linear);
  // The presence byte belongs to the record body, after the 8-byte kind header; the second one
  // follows the conv tensor directly.
  put_u8(b, 1);
  mark();
  put_f32_tensor(b, {1, 3, 4}, 7);
  put_u8(b, 1);
  mark();
  put_f32_tensor(b, {1, 2, 2, 2}, 8);
  mark();
  put_layer_kind(b, LayerKind::Linear);
  put_u8(b, 1);
  put_f32_tensor(b, {2, 2}, 9);
  // The 0 byte stands in place of the recurrent tensor and ends the record. The rank 2 conv above
  // it is accepted because linear states have no shape rule.
  put_u8(b, 0);
  mark();
  put_layer_kind(b, LayerKind::Empty);
  return b;
}

// The source may be local because the parsed tensors own their bytes and do not point into the
// input.
base::Result<Contents, MlxKVCacheSerializeError> read_bytes(std::span<const std::uint8_t> bytes) {
  SliceSource in(bytes);
  return read_blob(in);
}

// Returns a default error if the blob parses after all, which keeps the caller running. That
// default has kind Truncated, so the EXPECT_FALSE is what reveals an unexpected success in the
// truncation tests.
MlxKVCacheSerializeError error_of(std::span<const std::uint8_t> bytes) {
  auto r = read_bytes(bytes);
  EXPECT_FALSE(r.ok());
  return r.ok() ? MlxKVCacheSerializeError{} : r.error();
}

TEST(KvBlobErrorTest, DisplayTexts) {
  using E = MlxKVCacheSerializeError;
  // One entry for each Kind; a new Kind needs its text added here as well as in to_string.
  const std::vector<std::pair<E, std::string>> cases = {
      {E::wrong_magic(), "kv-cache payload has wrong magic"},
      {E::unsupported_version(3), "kv-cache payload version 3 unsupported"},
      {E::truncated(), "kv-cache payload truncated"},
      {E::unknown_dtype_tag(14), "kv-cache payload has unknown dtype tag 14"},
      {E::unknown_layer_kind(9), "kv-cache payload has unknown layer kind 9"},
      {E::bad_tensor_rank(5), "kv-cache payload has bad tensor rank 5"},
      {E::layer_count_mismatch(3, 28), "kv-cache payload has 3 layers but the model has 28"},
      {E::token_count_mismatch(10, 12), "kv-cache payload holds 10 tokens but 12 were requested"},
      {E::all_layers_empty(), "kv-cache payload claims tokens but every layer is empty"},
      {E::missing_linear_state(4), "kv-cache payload is missing linear conv/recurrent state for layer 4"},
      {E::flash_next("bad state"), "Deraz Ariz cache: bad state"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
}

TEST(KvBlobFormatTest, HeaderBytes) {
  std::vector<std::uint8_t> b;
  // The values show the byte order: 1000 is 0x03E8 and appears as E8 03, 0x0102 appears as 02 01,
  // 28 as 1C, and the delta of -1 as four FF bytes.
  put_header(b, {1000, 0x0102, 7, 28, -1});
  const std::vector<std::uint8_t> want = {'Z', 'O', 'K', 'B', 4,    0, 0, 0, 0xE8, 3,    0,    0,   0, 0,
                                          0,   0,   2,   1,   0,    0, 0, 0, 0,    0,    7,    0,   0, 0,
                                          0,   0,   0,   0,   0x1C, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(b, want);
  ASSERT_EQ(b.size(), kHeaderBytes);
}

TEST(KvBlobFormatTest, TensorRecordBytes) {
  std::vector<std::uint8_t> b;
  const std::vector<std::uint8_t> data = {1, 2, 3, 4};
  // Tag 12 has 2-byte elements, so shape [2, 1] needs exactly the 4 data bytes. The record is 32
  // header bytes plus 4, with the two unused dimensions written as 0.
  put_tensor(b, 12, std::vector<std::int32_t>{2, 1}, data);
  const std::vector<std::uint8_t> want = {12, 2, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0,
                                          0,  0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(b, want);
}

TEST(KvBlobFormatTest, EmptyLinearLayersOnly) {
  std::vector<std::uint8_t> b;
  put_header(b, {0, 0, 0, 3, 0});
  for (int i = 0; i < 3; ++i) put_layer_kind(b, LayerKind::Empty);
  // An empty layer is its kind header and nothing more, so the blob is 40 + 3 * 8 = 64 bytes.
  EXPECT_EQ(b.size(), kHeaderBytes + 3 * kKindHeaderBytes);
  auto r = read_bytes(b);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->layers.size(), 3u);
  for (const LayerRecord& l : r->layers) EXPECT_TRUE(std::holds_alternative<EmptyRecord>(l));
}

TEST(KvBlobFormatTest, ReadsEveryRecordKind) {
  const std::vector<std::uint8_t> blob = sample_blob();
  // The same blob is parsed through both sources, which must give equal results. The string stream
  // can seek, so its length is known as well.
  for (bool stream : {false, true}) {
    std::string text(blob.begin(), blob.end());
    std::istringstream s(text);
    StreamSource ss(s);
    SliceSource sl(blob);
    auto r = stream ? read_blob(ss) : read_blob(sl);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const Contents& c = *r;
    EXPECT_EQ(c.header.seq_len, 3u);
    EXPECT_EQ(c.header.growth_count, 5u);
    EXPECT_EQ(c.header.mrope_position_delta, -2);
    ASSERT_EQ(c.layers.size(), 6u);
    const auto& fa = std::get<FullAttentionRecord>(c.layers[0]);
    EXPECT_EQ(fa.window, 0u);
    EXPECT_EQ(fa.k.shape(), (std::vector<std::int32_t>{1, 2, 4, 3}));
    // K was written with seed 1 and V with seed 2, so this fails if the two are swapped as well as
    // if the bytes are damaged.
    EXPECT_EQ(fa.v.bytes, float_bytes(24, 2));
    EXPECT_EQ(std::get<FullAttentionRecord>(c.layers[1]).window, 2u);
    EXPECT_EQ(std::get<MlaRecord>(c.layers[2]).rope_k.shape(), (std::vector<std::int32_t>{1, 1, 3, 2}));
    const auto& lin = std::get<LinearRecord>(c.layers[3]);
    ASSERT_TRUE(lin.conv && lin.recurrent);
    EXPECT_EQ(lin.conv->shape(), (std::vector<std::int32_t>{1, 3, 4}));
    const auto& conv_only = std::get<LinearRecord>(c.layers[4]);
    EXPECT_TRUE(conv_only.conv && !conv_only.recurrent);
    EXPECT_TRUE(std::holds_alternative<EmptyRecord>(c.layers[5]));
  }
}

TEST(KvBlobFormatTest, TrailingBytesAreNotRead) {
  std::vector<std::uint8_t> blob = sample_blob();
  const std::size_t size = blob.size();
  blob.insert(blob.end(), {1, 2, 3});
  SliceSource in(blob);
  ASSERT_TRUE(read_blob(in).ok());
  // The position stops at the end of the last record, so a caller can place other data after a
  // blob in the same source.
  EXPECT_EQ(in.position(), size);
}

// Every prefix of a valid blob is truncated, whatever section it ends in, for both sources.
TEST(KvBlobFormatTest, EveryTruncationIsTruncated) {
  std::vector<std::size_t> sections;
  const std::vector<std::uint8_t> blob = sample_blob(&sections);
  // Makes sure the sample really has many section boundaries to cut at; it marks 14.
  ASSERT_GT(sections.size(), 10u);
  // Holds for each length because a field is read in full before it is judged, and a tensor's byte
  // count is compared with what is left. A check moved ahead of its read could turn some prefixes
  // into another error.
  for (std::size_t n = 0; n < blob.size(); ++n) {
    const std::span<const std::uint8_t> prefix(blob.data(), n);
    EXPECT_EQ(error_of(prefix).kind, Kind::Truncated) << "prefix " << n;
    std::istringstream s(std::string(prefix.begin(), prefix.end()));
    StreamSource ss(s);
    auto r = read_blob(ss);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Truncated) << "stream prefix " << n;
  }
}

// Corrupted blobs either read (the change hit element bytes) or fail with an error: never a
// crash or a read beyond the bytes (the sanitizer run checks the latter).
TEST(KvBlobFormatTest, FlippedBytesNeverCrash) {
  const std::vector<std::uint8_t> blob = sample_blob();
  std::size_t errors = 0;
  for (std::size_t i = 0; i < blob.size(); ++i) {
    // The masks change the lowest bit, the highest bit and the whole byte. On the last byte of a
    // dimension, 0x80 sets the sign bit and makes it negative.
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> bad = blob;
      bad[i] ^= mask;
      if (!read_bytes(bad).ok()) ++errors;
    }
  }
  // Only a lower bound, since a change in padding or in element bytes still parses.
  EXPECT_GT(errors, 100u);
  // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> bad = blob;
    const int flips = 1 + static_cast<int>(rng() % 6);
    for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    // Also cuts the blob to a random length from 0 up to its full size, which combines corruption
    // with truncation. The outcome is ignored: the round only has to finish.
    bad.resize(rng() % (bad.size() + 1));
    (void)read_bytes(bad);
  }
}

// A single dense layer whose K record is written by hand, then V.
std::vector<std::uint8_t> blob_with_k_record(std::uint8_t tag, std::uint8_t rank, std::array<std::int32_t, 4> dims,
                                             std::uint64_t byte_count, std::size_t data_bytes) {
  // Writes the fields one by one because put_tensor would refuse most of these records. The bytes
  // end after K's data, so a case built here has to fail while K is being read.
  std::vector<std::uint8_t> b;
  put_header(b, {1, 0, 0, 1, 0});
  put_layer_kind(b, LayerKind::FullAttention);
  put_u64(b, 0);
  put_u8(b, tag);
  put_u8(b, rank);
  b.insert(b.end(), 6, 0);
  for (std::int32_t d : dims) put_u32(b, static_cast<std::uint32_t>(d));
  put_u64(b, byte_count);
  b.insert(b.end(), data_bytes, 0);
  return b;
}

// A source that cannot tell its length and hands out `limit` bytes.
class UnsizedSource final : public ByteSource {
 public:
  // inner_ views bytes_, so bytes_ must be declared first in order to be constructed first. A
  // copied object would still read from the first object's vector. remaining() is left at the base
  // version, which reports no length and so selects the chunked path.
  explicit UnsizedSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)), inner_(bytes_) {}
  bool read_exact(std::span<std::uint8_t> out) override { return inner_.read_exact(out); }

 private:
  std::vector<std::uint8_t> bytes_;
  SliceSource inner_;
};

TEST(KvBlobFormatTest, MalformedRecordsGiveTheirErrors) {
  using E = MlxKVCacheSerializeError;
  std::vector<std::uint8_t> version3;
  put_header(version3, {});
  // Byte 4 is the low byte of the version, right after the four magic bytes.
  version3[4] = 3;
  std::vector<std::uint8_t> magic = sample_blob();
  magic[0] = 'X';
  std::vector<std::uint8_t> too_many;
  // One more than kMaxLayers. No records are needed, because the count is refused before the first
  // one is read.
  put_header(too_many, {0, 0, 0, 4097, 0});
  std::vector<std::uint8_t> unknown_kind;
  put_header(unknown_kind, {0, 0, 0, 1, 0});
  // Written by hand as LayerKind has no value 9. The seven padding bytes are needed too, since
  // without them the reader would report Truncated.
  unknown_kind.push_back(9);
  unknown_kind.insert(unknown_kind.end(), 7, 0);

  // Each tensor record is valid by itself, so any error comes from the rules that relate K, V, the
  // window and seq_len. The separate v_tag allows V to differ from K in dtype alone.
  auto layer_blob = [](std::uint64_t seq_len, std::uint64_t window, std::vector<std::int32_t> k,
                       std::vector<std::int32_t> v, std::uint8_t v_tag) {
    std::vector<std::uint8_t> b;
    put_header(b, {seq_len, 0, 0, 1, 0});
    put_layer_kind(b, LayerKind::FullAttention);
    put_u64(b, window);
    put_f32_tensor(b, k, 1);
    std::size_t n = 1;
    for (std::int32_t d : v) n *= static_cast<std::size_t>(d);
    // Sizes the data by V's own tag, so a 2-byte dtype passes the writer's check and the mismatch
    // is left for the reader to find.
    put_tensor(b, v_tag, v, std::vector<std::uint8_t>(n * dtype_tag_size(v_tag), 0));
    return b;
  };
  auto mla_blob = [](std::uint64_t seq_len, std::vector<std::int32_t> latent, std::vector<std::int32_t> rope) {
    std::vector<std::uint8_t> b;
    put_header(b, {seq_len, 0, 0, 1, 0});
    put_layer_kind(b, LayerKind::Mla);
    put_f32_tensor(b, latent, 1);
    put_f32_tensor(b, rope, 2);
    return b;
  };
  // 2^61 float32 elements: a byte count of 2^63 that passes the shape check.
  const std::vector<std::uint8_t> huge = blob_with_k_record(10, 4, {1, 1 << 30, 1 << 30, 2}, 1ull << 63, 16);

  // Each entry breaks one rule. The short case declares 7 bytes where [1, 1, 1, 2] of 4-byte
  // elements needs 8; the overflow case reaches 8 * 2^60 = 2^63 after two dimensions and is
  // refused at the third. MLA with token counts 3 and 2 fails even though both cover seq_len 1.
  const std::vector<std::tuple<const char*, std::vector<std::uint8_t>, E>> cases = {
      {"empty input", {}, E::truncated()},
      {"wrong magic", magic, E::wrong_magic()},
      {"version 3", version3, E::unsupported_version(3)},
      {"4097 layers", too_many, E::bad_tensor_rank(4097)},
      {"unknown kind", unknown_kind, E::unknown_layer_kind(9)},
      {"dtype tag 14", blob_with_k_record(14, 4, {1, 1, 1, 1}, 4, 4), E::unknown_dtype_tag(14)},
      {"rank 0", blob_with_k_record(10, 0, {1, 1, 1, 1}, 4, 4), E::bad_tensor_rank(0)},
      {"rank 5", blob_with_k_record(10, 5, {1, 1, 1, 1}, 4, 4), E::bad_tensor_rank(5)},
      {"one byte short of the shape", blob_with_k_record(10, 4, {1, 1, 1, 2}, 7, 7), E::bad_tensor_rank(4)},
      {"negative dimension", blob_with_k_record(10, 4, {1, -1, 1, 2}, 0, 0), E::bad_tensor_rank(4)},
      {"product overflows", blob_with_k_record(11, 4, {1 << 30, 1 << 30, 1 << 30, 8}, 0, 0), E::bad_tensor_rank(4)},
      {"huge declared size", huge, E::truncated()},
      {"K of rank 3", layer_blob(1, 0, {1, 2, 3}, {1, 2, 3}, 10), E::bad_tensor_rank(3)},
      {"V shape differs", layer_blob(1, 0, {1, 2, 3, 4}, {1, 2, 2, 4}, 10), E::bad_tensor_rank(4)},
      {"V dtype differs", layer_blob(1, 0, {1, 2, 3, 4}, {1, 2, 3, 4}, 12), E::bad_tensor_rank(4)},
      {"fewer tokens than seq_len", layer_blob(4, 0, {1, 2, 3, 4}, {1, 2, 3, 4}, 10), E::bad_tensor_rank(4)},
      {"ring smaller than window", layer_blob(1, 4, {1, 2, 3, 4}, {1, 2, 3, 4}, 10), E::bad_tensor_rank(4)},
      {"batch of two", layer_blob(1, 0, {2, 2, 3, 4}, {2, 2, 3, 4}, 10), E::bad_tensor_rank(4)},
      {"zero heads", layer_blob(0, 0, {1, 0, 3, 4}, {1, 0, 3, 4}, 10), E::bad_tensor_rank(4)},
      {"MLA rank 3", mla_blob(1, {1, 3, 4}, {1, 1, 3, 2}), E::bad_tensor_rank(3)},
      {"MLA token counts differ", mla_blob(1, {1, 1, 3, 4}, {1, 1, 2, 2}), E::bad_tensor_rank(4)},
      {"MLA fewer tokens than seq_len", mla_blob(5, {1, 1, 3, 4}, {1, 1, 3, 2}), E::bad_tensor_rank(4)},
  };
  for (const auto& [name, bytes, want] : cases) {
    // Compares the whole error, so the reported number has to be right and not just the kind.
    EXPECT_EQ(error_of(bytes), want) << name << ": " << error_of(bytes).to_string();
  }
  // Without a known length the huge claim still fails at the first short read.
  UnsizedSource unsized(huge);
  // The first chunk asks for 64 MiB and finds 16 bytes, so the claim of 2^63 costs one chunk of
  // memory at most.
  auto r = read_blob(unsized);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), E::truncated());
}

// The Deraz Ariz family writes its own layer records: a blob of them alone parses into the
// records, a flag byte other than 0 or 1 is an unknown layer kind, a history longer than 1024
// tokens a bad tensor rank, and mixed with other kinds they are refused.
TEST(KvBlobFormatTest, DerazArizRecords) {
  // Writes one record field by field, with form as the attention byte. The 1 after it announces
  // the tensor pair, and the 0 after ple_flag means no conv tensor. The defaults give a valid
  // record with history 5, 6.
  auto deraz_layer = [](std::vector<std::uint8_t>& b, std::uint8_t form, std::uint8_t ple_flag = 1,
                        std::uint32_t history = 2) {
    put_layer_kind(b, LayerKind::DerazAriz);
    put_u64(b, 42);
    put_u8(b, form);
    put_u8(b, 1);
    put_f32_tensor(b, {1, 2}, 1);
    put_f32_tensor(b, {1, 2}, 2);
    // Only attention records have the index flag. Written for form 0, this byte would be taken for
    // the has_ple flag and end the record too early.
    if (form == 1) put_u8(b, 0);
    put_u8(b, ple_flag);
    put_u8(b, 0);
    put_u32(b, history);
    for (std::uint32_t i = 0; i < history; ++i) put_u32(b, 5 + i);
  };
  std::vector<std::uint8_t> pure;
  put_header(pure, {1, 0, 0, 2, 0});
  deraz_layer(pure, 0);
  deraz_layer(pure, 1);
  SliceSource in(pure);
  auto parsed = read_blob(in);
  ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
  const auto& recurrent = std::get<DerazArizRecord>(parsed->layers[0]);
  const auto& attention = std::get<DerazArizRecord>(parsed->layers[1]);
  EXPECT_EQ(recurrent.binding, 42u);
  EXPECT_FALSE(recurrent.attention);
  // Both layers carry the same pair of tensors; the form byte alone decides whether it lands in
  // conv and recurrent or in keys and values.
  EXPECT_TRUE(recurrent.conv && recurrent.recurrent && !recurrent.keys);
  EXPECT_TRUE(attention.attention && attention.keys && attention.values && !attention.index_keys);
  EXPECT_EQ(attention.history, (std::vector<std::uint32_t>{5, 6}));
  for (std::uint8_t bad : {2, 255}) {
    for (int which = 0; which < 2; ++which) {
      std::vector<std::uint8_t> b;
      put_header(b, {1, 0, 0, 1, 0});
      // which selects the byte to spoil: 0 the form, 1 the has_ple flag. The expected error
      // carries the bad byte itself, 2 or 255.
      deraz_layer(b, which == 0 ? bad : 0, which == 1 ? bad : 1);
      EXPECT_EQ(error_of(b), MlxKVCacheSerializeError::unknown_layer_kind(bad)) << int(bad) << " " << which;
    }
  }
  // The two sides of the history limit: 1024 tokens are accepted and 1025 refused, with the length
  // in the error.
  for (std::uint32_t n : {1024u, 1025u}) {
    std::vector<std::uint8_t> b;
    put_header(b, {1, 0, 0, 1, 0});
    deraz_layer(b, 1, 1, n);
    SliceSource long_in(b);
    auto r = read_blob(long_in);
    if (n == 1024) {
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_EQ(error_of(b), MlxKVCacheSerializeError::bad_tensor_rank(1025));
    }
  }
  for (std::size_t n = 0; n < pure.size(); ++n) {
    // The cut is reported before the check for mixed kinds is reached, so a prefix that ends after
    // the first layer is Truncated as well.
    EXPECT_EQ(error_of(std::span<const std::uint8_t>(pure.data(), n)).kind, Kind::Truncated) << n;
  }

  std::vector<std::uint8_t> mixed;
  put_header(mixed, {1, 0, 0, 2, 0});
  deraz_layer(mixed, 0);
  // This layer is valid on its own, with capacity 1 for a seq_len of 1, so the error can only come
  // from the check after the last record.
  put_layer_kind(mixed, LayerKind::FullAttention);
  put_u64(mixed, 0);
  put_f32_tensor(mixed, {1, 1, 1, 1}, 1);
  put_f32_tensor(mixed, {1, 1, 1, 1}, 2);
  EXPECT_EQ(error_of(mixed), MlxKVCacheSerializeError::flash_next("mixed layer kinds or unsupported position offsets"));

  std::vector<std::uint8_t> offset;
  // The third value is a position offset of 3, which is refused even though every layer is of the
  // one family.
  put_header(offset, {1, 0, 3, 1, 0});
  deraz_layer(offset, 0);
  EXPECT_EQ(error_of(offset),
            MlxKVCacheSerializeError::flash_next("mixed layer kinds or unsupported position offsets"));
}

// Three violations: rank 5, rank 0, and a shape of two 4-byte elements that needs 8 bytes but is
// given 4.
TEST(KvBlobFormatTest, WriterRefusesBadTensors) {
  std::vector<std::uint8_t> b;
  const std::vector<std::uint8_t> four(4);
  EXPECT_THROW(put_tensor(b, 10, std::vector<std::int32_t>{1, 1, 1, 1, 1}, four), base::CheckFailure);
  EXPECT_THROW(put_tensor(b, 10, std::vector<std::int32_t>{}, four), base::CheckFailure);
  EXPECT_THROW(put_tensor(b, 10, std::vector<std::int32_t>{2}, four), base::CheckFailure);
  // Nothing was appended by the failed calls, which holds only while every check runs before the
  // first write.
  EXPECT_TRUE(b.empty());
}

}  // namespace
}  // namespace zo::model::kv_blob
