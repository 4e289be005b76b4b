// The KV blob: the self-describing little-endian byte format in which a request's KV cache is
// written for the prefix caches (kept in memory and in disk entries) and read back.
//
//   header (40 bytes)   "ZOKB", u32 version 4, u64 seq_len, u64 growth_count,
//                       u64 position_offset, u32 layer_count (<= 4096), i32 mrope_position_delta
//   layer_count records, each an 8-byte kind header (u8 kind, 7 zero bytes) and a body:
//     0 empty            nothing
//     1 full attention   u64 window (0 unless a sliding ring), tensor K, tensor V
//     2 MLA              tensor latent, tensor rope key
//     3 linear attention u8 has_conv, [tensor], u8 has_recurrent, [tensor]
//     4 Deraz Ariz layer the family's own layer record (model/families/qwen4_exp/request_state.h)
//   tensor record: u8 dtype tag (0..13, the runtime's dtype codes), u8 rank (1..4), 6 zero
//                  bytes, four i32 dimensions (unused ones 0), u64 byte count, the elements
//
// This library is the byte level only: it writes records and parses a blob into validated
// records with owned tensor bytes, without touching the array runtime, so that the parser of
// this outside input runs under the sanitizers on its own. MlxKVCache turns the records into a
// cache (kv_cache.h: serialize_to_bytes, try_deserialize_from_reader).
//
// A blob read from disk may be truncated or corrupted: the reader returns an error for every
// malformed input and never reads beyond the bytes it was given. A tensor that claims more
// bytes than its source still holds is Truncated before anything is allocated when the source
// knows its remaining length (in-memory slices and seekable streams); other sources are read in
// bounded chunks, so a huge claimed size fails at the first short read.
//
// Thread rules: none; a ByteSource is used by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"

namespace zo::model {

// The error of reading a KV blob (and of the restore checks of its callers).
struct MlxKVCacheSerializeError {
  enum class Kind : std::uint8_t {
    WrongMagic,
    UnsupportedVersion,  // first: the version
    Truncated,
    UnknownDtypeTag,     // first: the tag
    UnknownLayerKind,    // first: the kind
    BadTensorRank,       // first: a rank, or the layer count
    LayerCountMismatch,  // first: the blob's layers, second: the model's
    TokenCountMismatch,  // first: the blob's tokens, second: the requested tokens
    AllLayersEmpty,
    MissingLinearState,  // first: the layer
    FlashNext,           // message
  };

  Kind kind = Kind::Truncated;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  std::string message;

  static MlxKVCacheSerializeError wrong_magic() { return of(Kind::WrongMagic); }
  static MlxKVCacheSerializeError unsupported_version(std::uint32_t v) { return of(Kind::UnsupportedVersion, v); }
  static MlxKVCacheSerializeError truncated() { return of(Kind::Truncated); }
  static MlxKVCacheSerializeError unknown_dtype_tag(std::uint8_t tag) { return of(Kind::UnknownDtypeTag, tag); }
  static MlxKVCacheSerializeError unknown_layer_kind(std::uint8_t kind) { return of(Kind::UnknownLayerKind, kind); }
  static MlxKVCacheSerializeError bad_tensor_rank(std::uint64_t rank) { return of(Kind::BadTensorRank, rank); }
  static MlxKVCacheSerializeError layer_count_mismatch(std::uint64_t blob, std::uint64_t model) {
    return of(Kind::LayerCountMismatch, blob, model);
  }
  static MlxKVCacheSerializeError token_count_mismatch(std::uint64_t held, std::uint64_t requested) {
    return of(Kind::TokenCountMismatch, held, requested);
  }
  static MlxKVCacheSerializeError all_layers_empty() { return of(Kind::AllLayersEmpty); }
  static MlxKVCacheSerializeError missing_linear_state(std::uint64_t layer) {
    return of(Kind::MissingLinearState, layer);
  }
  static MlxKVCacheSerializeError flash_next(std::string message) {
    return of(Kind::FlashNext, 0, 0, std::move(message));
  }

  static MlxKVCacheSerializeError of(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0,
                                     std::string message = {}) {
    MlxKVCacheSerializeError e;
    e.kind = kind;
    e.first = first;
    e.second = second;
    e.message = std::move(message);
    return e;
  }
  // The display text, e.g. "kv-cache payload version 3 unsupported".
  std::string to_string() const;
  bool operator==(const MlxKVCacheSerializeError&) const = default;
};

namespace kv_blob {

using Error = MlxKVCacheSerializeError;

inline constexpr std::array<std::uint8_t, 4> kMagic = {'Z', 'O', 'K', 'B'};
inline constexpr std::uint32_t kVersion = 4;
inline constexpr std::uint32_t kMaxLayers = 4096;
inline constexpr std::size_t kHeaderBytes = 40;
inline constexpr std::size_t kKindHeaderBytes = 8;
inline constexpr std::size_t kTensorHeaderBytes = 32;
inline constexpr std::uint8_t kMaxDtypeTag = 13;
inline constexpr std::size_t kMaxRank = 4;

enum class LayerKind : std::uint8_t { Empty = 0, FullAttention = 1, Mla = 2, Linear = 3, DerazAriz = 4 };

// Element size of a dtype tag. REQUIRES: tag <= kMaxDtypeTag.
std::uint64_t dtype_tag_size(std::uint8_t tag);

// A byte source that reads exactly the bytes asked for.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Fills `out` completely and returns true, or returns false (the source is then spent).
  virtual bool read_exact(std::span<std::uint8_t> out) = 0;
  // Bytes left, when the source knows it.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
};

// An in-memory byte slice with a position. The bytes must outlive the source.
class SliceSource final : public ByteSource {
 public:
  explicit SliceSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool read_exact(std::span<std::uint8_t> out) override;
  std::optional<std::uint64_t> remaining() const override { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// A std::istream (a file or a buffer); its remaining length is known when it can seek.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::istream& in);
  bool read_exact(std::span<std::uint8_t> out) override;
  std::optional<std::uint64_t> remaining() const override;

 private:
  std::istream& in_;
  std::optional<std::uint64_t> remaining_;
};

struct Header {
  std::uint64_t seq_len = 0;
  std::uint64_t growth_count = 0;
  std::uint64_t position_offset = 0;
  std::uint32_t layer_count = 0;
  std::int32_t mrope_position_delta = 0;
};

// One tensor record with its owned element bytes (row-major, little-endian).
struct Tensor {
  std::uint8_t dtype_tag = 0;
  std::uint8_t rank = 0;
  std::array<std::int32_t, kMaxRank> dims{};
  std::vector<std::uint8_t> bytes;

  std::vector<std::int32_t> shape() const { return {dims.begin(), dims.begin() + rank}; }
  bool same_layout(const Tensor& o) const { return dtype_tag == o.dtype_tag && rank == o.rank && dims == o.dims; }
};

// ---- writing (appends to `out`) ----
void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v);
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
void put_header(std::vector<std::uint8_t>& out, const Header& h);
void put_layer_kind(std::vector<std::uint8_t>& out, LayerKind kind);
// REQUIRES: 1 <= shape.size() <= 4, tag <= 13, data holds the elements of that shape; a
// violation is an internal error (base::CheckFailure).
void put_tensor(std::vector<std::uint8_t>& out, std::uint8_t dtype_tag, std::span<const std::int32_t> shape,
                std::span<const std::uint8_t> data);
// The tensor record's header alone, for a writer that appends the `byte_count` element bytes
// itself; the same requirements.
void put_tensor_header(std::vector<std::uint8_t>& out, std::uint8_t dtype_tag, std::span<const std::int32_t> shape,
                       std::uint64_t byte_count);

// Where a blob is written piece by piece: a growing vector, or storage that is not contiguous.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Appends `bytes` after everything written before.
  virtual void write(std::span<const std::uint8_t> bytes) = 0;
};

// Appends to a vector the sink does not own.
class VectorSink final : public ByteSink {
 public:
  explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
  void write(std::span<const std::uint8_t> bytes) override { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

 private:
  std::vector<std::uint8_t>& out_;
};

// ---- reading ----
using ReadStatus = base::Result<void, Error>;

// Each first `rank` dimension must be >= 0 and their product times the element size must not
// overflow 64 bits and must equal `byte_count`; else BadTensorRank(rank). REQUIRES: tag <= 13,
// rank <= 4.
ReadStatus validate_tensor_byte_count(std::uint8_t rank, const std::array<std::int32_t, kMaxRank>& dims,
                                      std::uint8_t dtype_tag, std::uint64_t byte_count);
base::Result<Tensor, Error> read_tensor(ByteSource& in);

struct FullAttentionRecord {
  std::uint64_t window = 0;
  Tensor k;  // [1, n_kv_heads, C, head_dim]: C >= window for a ring, else C >= seq_len
  Tensor v;  // K's shape and dtype
};
struct MlaRecord {
  Tensor latent;  // rank 4; third dimension equal to the rope key's and >= seq_len
  Tensor rope_k;
};
struct LinearRecord {
  std::optional<Tensor> conv;
  std::optional<Tensor> recurrent;
};
// A Deraz Ariz layer record (the family's request state; layout in model/families/qwen4_exp/request_state.h).
struct DerazArizRecord {
  std::uint64_t binding = 0;
  bool attention = false;
  std::optional<Tensor> conv, recurrent;           // gated-delta layer, both or neither
  std::optional<Tensor> keys, values, index_keys;  // attention layer
  bool has_ple = false;
  std::optional<Tensor> ple_conv;
  std::vector<std::uint32_t> history;
};
// One Deraz Ariz layer record on its own (the draft cursor's payload holds them without layer
// kind headers).
base::Result<DerazArizRecord, Error> read_deraz_ariz_record(ByteSource& in);
struct EmptyRecord {};
using LayerRecord = std::variant<EmptyRecord, FullAttentionRecord, MlaRecord, LinearRecord, DerazArizRecord>;

struct Contents {
  Header header;
  std::vector<LayerRecord> layers;  // header.layer_count records
};

// Reads a whole blob, checks every record and returns the first error it meets. Bytes after
// the last record are not read. A Deraz Ariz blob holds that family's records only, with no
// position offset or rotary delta.
base::Result<Contents, Error> read_blob(ByteSource& in);

}  // namespace kv_blob
}  // namespace zo::model
