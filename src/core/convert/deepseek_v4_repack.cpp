/*
 * Turns the quantized tensors of a DeepSeek V4 safetensors directory into one side file that sits
 * beside the originals. convert_deepseek_v4_quantized_tensors pairs scale entries with their
 * weights, expands FP8 weights to BF16 as it meets them, and gathers packed 4-bit expert weights
 * by layer and projection for stack_expert_group to join afterwards. The generated tensors are
 * held in memory until write_side_file stores them, and only then are the offsets known and copied
 * into the specs. Malformed tensors come back as model contract errors, file trouble as ReadFile
 * errors. validate_deepseek_v4_quantized_triplets is a separate check on names that touches no
 * file.
 */
#include "core/convert/deepseek_v4_repack.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.h"
#include "base/saturating.h"
#include "base/text.h"

namespace zo::core {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Serves both as the model label in contract errors and as the type passed to the config lookup of
// n_routed_experts.
constexpr std::string_view kDsv4Type = "deepseek_v4";
// One FP8 scale covers a block of 128 rows by 128 columns.
constexpr std::uint64_t kFp8Block = 128;
// One FP4 scale covers 32 neighbouring columns of a single row.
constexpr std::uint64_t kFp4Group = 32;

ConvertError invalid_quantized_contract(std::string message) {
  return ConvertError::invalid_model_contract(std::string(kDsv4Type), std::move(message));
}

// Formats shapes and expert numbers for error messages: {3, 2} becomes "[3, 2]" and an empty list
// "[]".
std::string dsv4_list_text(const std::vector<std::uint64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// Adding the remainder test after the division avoids the overflow that a + b - 1 could have. 129
// over 128 gives 1 + 1 = 2, 128 gives 1, and 0 gives 0; b must not be zero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

using base::sat_add;
using base::sat_mul;

// The whole tensor, read with one positioned read.
base::Result<Bytes, ConvertError> read_tensor_bytes(const fs::path& dir, const SafetensorEntry& e) {
  const fs::path path = dir / e.file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::err(ConvertError::read_file(path, base::last_os_error_text()));
  // The range comes from the header unchecked: a range that runs past the end of the file is the
  // short read it would become, refused before a buffer of the declared size is allocated.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The text is taken before close, which may overwrite errno.
    const std::string error = base::last_os_error_text();
    ::close(fd);
    return base::err(ConvertError::read_file(path, error));
  }
  std::uint64_t end = 0;
  if (__builtin_add_overflow(e.offset, e.length, &end) || end > static_cast<std::uint64_t>(st.st_size)) {
    ::close(fd);
    return base::err(ConvertError::read_file(path, "failed to fill whole buffer"));
  }
  Bytes out(e.length);
  std::uint64_t done = 0;
  // pread may return fewer bytes than asked, so each pass continues at offset + done until the
  // whole length is in.
  while (done < e.length) {
    const ssize_t n = ::pread(fd, out.data() + done, e.length - done, static_cast<off_t>(e.offset + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early, for instance because it shrank after the fstat; it gets the
    // same text as a range that was too long from the start.
    if (n <= 0) {
      const std::string error = n < 0 ? base::last_os_error_text() : std::string("failed to fill whole buffer");
      ::close(fd);
      return base::err(ConvertError::read_file(path, error));
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return out;
}

// A tensor built in memory and waiting for the side file. The data is row-major, and dtype is the
// name written into the header: BF16, U32 or U8.
struct GeneratedTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
  Bytes data;
  std::string dtype;
};

// One expert's weight and scale. The pointers are borrowed from the caller's entries vector, which
// must stay alive and unmoved until the group is stacked.
struct ExpertMember {
  std::uint32_t expert;
  const SafetensorEntry* weight;
  const SafetensorEntry* scale;
};

// Appends the gate/down/up stack of one complete FP4 expert group and its scales.
base::Result<void, ConvertError> stack_expert_group(const fs::path& dir, const ConfigDoc& doc, std::uint32_t layer,
                                                    char projection, std::vector<ExpertMember> members,
                                                    std::vector<GeneratedTensor>& out,
                                                    std::set<std::string>& replaced) {
  const std::string label = "layers." + std::to_string(layer) + ".ffn.experts.*.w" + std::string(1, projection);
  // Members arrive in the order of the entries, where expert 10 may precede expert 2. The position
  // in the stack is the only record of the expert number, so they must be in numeric order before
  // anything is appended.
  std::sort(members.begin(), members.end(),
            [](const ExpertMember& a, const ExpertMember& b) { return a.expert < b.expert; });
  const std::optional<std::uint64_t> n = arch_u64(doc, kDsv4Type, "n_routed_experts");
  if (!n)
    return base::err(invalid_quantized_contract("FP4 expert group " + label + " requires config n_routed_experts"));
  if (members.empty()) return base::err(invalid_quantized_contract("FP4 expert group " + label + " is empty"));
  // With the members sorted, a count of n and number i at every position i together prove that 0
  // to n-1 are each present once. Given n = 4 and experts 0, 1, 1, 3, the count is right but
  // position 2 holds 1, so the group is refused; a gap fails the same way.
  bool contiguous = members.size() == *n;
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < members.size(); ++i) {
    numbers.push_back(members[i].expert);
    if (members[i].expert != i) contiguous = false;
  }
  if (!contiguous) {
    return base::err(invalid_quantized_contract("FP4 expert group " + label + " must provide experts 0.." +
                                                std::to_string(*n) + " contiguously, got " + dsv4_list_text(numbers)));
  }
  const SafetensorEntry& first = *members[0].weight;
  if (first.shape.size() != 2) {
    return base::err(invalid_quantized_contract("FP4 expert weight " + first.name + " must be 2-D, got shape " +
                                                dsv4_list_text(first.shape)));
  }
  const std::uint64_t rows = first.shape[0];
  // An F4 shape counts 4-bit values, while a U8 shape counts bytes holding two values each. A U8
  // weight of shape [16, 32] therefore has 64 logical columns.
  const std::uint64_t columns = first.dtype == "F4" ? first.shape[1] : sat_mul(first.shape[1], 2);
  // A multiple of 32 makes the divisions by 2, 8 and 32 below exact, so no row ends in a partial
  // byte, word or scale group.
  if (columns == 0 || columns % kFp4Group != 0) {
    return base::err(invalid_quantized_contract("FP4 expert weight " + first.name + " must have a multiple of " +
                                                std::to_string(kFp4Group) + " logical columns, got " +
                                                std::to_string(columns)));
  }
  // 64 columns take 32 packed bytes and 2 scales per row.
  const std::uint64_t row_bytes = columns / 2, scale_cols = columns / kFp4Group;
  std::vector<std::pair<Bytes, Bytes>> parts;
  for (const ExpertMember& m : members) {
    // The stack has a single shape and dtype for all its experts, so each one must agree with
    // expert 0.
    if (m.weight->shape != first.shape || m.weight->dtype != first.dtype) {
      return base::err(invalid_quantized_contract(
          "FP4 expert weight " + m.weight->name + " must share shape " + dsv4_list_text(first.shape) + " and dtype " +
          first.dtype + " with the rest of the group, got " + dsv4_list_text(m.weight->shape) + " " + m.weight->dtype));
    }
    if (m.scale->shape != std::vector<std::uint64_t>{rows, scale_cols}) {
      return base::err(invalid_quantized_contract("FP4 expert scale " + m.scale->name + " must have shape [" +
                                                  std::to_string(rows) + ", " + std::to_string(scale_cols) + "], got " +
                                                  dsv4_list_text(m.scale->shape)));
    }
    // Every expert of the group is loaded before any is stacked, so the raw parts and the joined
    // copies are in memory together for a while.
    ZO_TRY(Bytes w, read_tensor_bytes(dir, *m.weight));
    ZO_TRY(Bytes s, read_tensor_bytes(dir, *m.scale));
    parts.emplace_back(std::move(w), std::move(s));
  }
  // The extents come from the header: every expert's bytes are checked against them before the
  // stacks are sized, so a shape far larger than the data is refused instead of reserved for.
  const std::uint64_t weight_bytes = sat_mul(rows, row_bytes), scale_bytes = sat_mul(rows, scale_cols);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& [w, s] = parts[i];
    if (w.size() != weight_bytes) {
      return base::err(invalid_quantized_contract(
          label + ": expert " + std::to_string(i) + " packed weight byte length " + std::to_string(w.size()) +
          " does not match [" + std::to_string(rows) + ", " + std::to_string(row_bytes) + "]"));
    }
    if (s.size() != scale_bytes) {
      return base::err(invalid_quantized_contract(label + ": expert " + std::to_string(i) + " scale byte length " +
                                                  std::to_string(s.size()) + " does not match [" +
                                                  std::to_string(rows) + ", " + std::to_string(scale_cols) + "]"));
    }
  }
  // The packed bytes are joined unchanged, with no reordering inside a byte. Expert i starts at i
  // * weight_bytes in the weights and at i * scale_bytes in the scales, which is the row-major
  // layout of the 3-D shapes declared below.
  Bytes weights, scales;
  weights.reserve(sat_mul(parts.size(), weight_bytes));
  scales.reserve(sat_mul(parts.size(), scale_bytes));
  for (const auto& [w, s] : parts) {
    weights.insert(weights.end(), w.begin(), w.end());
    scales.insert(scales.end(), s.begin(), s.end());
  }
  // parse_expert_weight_name yields only '1', '2' or '3', so the last branch stands for '3'.
  const char* which = projection == '1' ? "gate" : projection == '2' ? "down" : "up";
  const std::string base = "layers." + std::to_string(layer) + ".ffn.experts." + which;
  const std::uint64_t count = parts.size();
  // Eight 4-bit columns fill one U32. The 64-column row from above is 32 bytes, or 8 words, so the
  // last dimension is columns / 8 while the data stays the same.
  out.push_back({base + ".weight", {count, rows, columns / 8}, std::move(weights), "U32"});
  out.push_back({base + ".scales", {count, rows, scale_cols}, std::move(scales), "U8"});
  // Reached only once the whole group has passed its checks, so a refused group marks none of its
  // source tensors as replaced.
  for (const ExpertMember& m : members) {
    replaced.insert(m.weight->name);
    replaced.insert(m.scale->name);
  }
  return {};
}

// Writes the side file: 8-byte header length, the compact header (keys in byte order), then the
// tensors back to back in generation order. Returns each tensor's (offset_bytes, length).
base::Result<std::map<std::string, std::pair<std::uint64_t, std::uint64_t>>, ConvertError> write_side_file(
    const fs::path& dir, const std::vector<GeneratedTensor>& tensors) {
  // Offsets here count from the first data byte, because the header's length is not known until
  // its text is written.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges;  // relative begin, length
  std::uint64_t at = 0;
  for (const GeneratedTensor& t : tensors) {
    ranges[t.name] = {at, t.data.size()};
    at += t.data.size();
  }
  json::Value header = json::Value::object();
  for (const auto& [name, range] : ranges) {  // std::map: byte order
    const GeneratedTensor* t = nullptr;
    // The header runs in name order but the data in generation order, so each name is looked up
    // again for its dtype and shape. The pointer is always set, since ranges was filled from this
    // same list.
    for (const GeneratedTensor& g : tensors) {
      if (g.name == name) t = &g;
    }
    json::Value entry = json::Value::object();
    json::Value offsets = json::Value::array();
    offsets.items().push_back(json::Value(range.first));
    // data_offsets holds begin and end, not begin and length: tensors of 10 and 6 bytes get [0,
    // 10] and [10, 16].
    offsets.items().push_back(json::Value(range.first + range.second));
    entry.set("data_offsets", std::move(offsets));
    entry.set("dtype", t->dtype);
    json::Value shape = json::Value::array();
    for (std::uint64_t d : t->shape) shape.items().push_back(json::Value(d));
    entry.set("shape", std::move(shape));
    header.set(name, std::move(entry));
  }
  const std::string header_text = json::write(header);
  const std::uint64_t n = header_text.size();
  const fs::path final_path = dir / kDeepseekV4SideFileName;
  // The temporary file lives in the same directory so that the rename stays within one filesystem
  // and replaces the final name in one step. The process id keeps two converting processes off
  // each other's file.
  const fs::path tmp = dir / ("." + std::string(kDeepseekV4SideFileName) + ".tmp-" + std::to_string(::getpid()));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::err(ConvertError::read_file(final_path, base::last_os_error_text()));
  auto write_all = [&](const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
      // write may accept only part of the buffer; the pointer and the remaining size advance by
      // what was taken.
      const ssize_t w = ::write(fd, p, size);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return false;
      if (w == 0) {  // no progress and no error code: report it as a full device
        errno = ENOSPC;
        return false;
      }
      p += w;
      size -= static_cast<std::size_t>(w);
    }
    return true;
  };
  // A failure to write the temporary file removes it; every failure leaves the final name with
  // what it held.
  auto fail = [&](int errnum) {
    // A failed removal is ignored so that the error reported is the one that stopped the write.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return base::err(ConvertError::read_file(final_path, base::os_error_text(errnum)));
  };
  std::uint8_t len[8];
  // The length is stored lowest byte first whatever the host's byte order: 300 gives 0x2C, 0x01
  // and six zeros.
  for (int b = 0; b < 8; ++b) len[b] = static_cast<std::uint8_t>(n >> (8 * b));
  // The short-circuit here and in the lines below stops at the first failure, which leaves errno
  // describing that failure.
  bool ok = write_all(len, 8) && write_all(header_text.data(), header_text.size());
  for (const GeneratedTensor& t : tensors) ok = ok && write_all(t.data.data(), t.data.size());
  // The data is flushed before the rename, so the final name is not switched to contents that are
  // still only in the cache.
  ok = ok && ::fsync(fd) == 0;
  if (!ok) {
    const int error = errno;
    ::close(fd);
    return fail(error);
  }
  // close can report a late write error, so it too counts as a failed write and stops the rename.
  if (::close(fd) != 0) return fail(errno);
  // A failed rename keeps the complete temporary file where it is.
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    return base::err(ConvertError::read_file(final_path, base::last_os_error_text()));
  }
  // Makes the offsets count from the start of the file by adding the 8 length bytes and the
  // header. With a 300-byte header, relative offset 10 becomes 318.
  for (auto& [name, range] : ranges) range.first = sat_add(sat_add(range.first, 8), n);
  return ranges;
}

}  // namespace

// One sign bit, four exponent bits with bias 7, three mantissa bits. There is no infinity:
// exponent 15 is an ordinary exponent except with mantissa 7, which is NaN, so 0x7E decodes to
// 1.75 * 2^8 = 448.
float decode_fp8_e4m3(std::uint8_t b) {
  const bool neg = (b & 0x80) != 0;
  const int e = (b >> 3) & 0xF, m = b & 0x7;
  if (e == 15 && m == 7) return std::numeric_limits<float>::quiet_NaN();
  // Exponent 0 has no implied leading one: m / 8 * 2^-6 equals m * 2^-9, so 0x01 is 2^-9 and 0x00
  // is zero.
  const float v =
      e == 0 ? std::ldexp(static_cast<float>(m), -9) : std::ldexp(1.0f + static_cast<float>(m) / 8.0f, e - 7);
  return neg ? -v : v;
}

// One sign bit, five exponent bits with bias 15, two mantissa bits. Exponent 31 is reserved for
// infinity and NaN, unlike in E4M3. 0x3C has exponent 15 and mantissa 0 and decodes to 1.0; the
// largest finite value, 0x7B, is 1.75 * 2^15 = 57344.
float decode_fp8_e5m2(std::uint8_t b) {
  const bool neg = (b & 0x80) != 0;
  const int e = (b >> 2) & 0x1F, m = b & 0x3;
  if (e == 31) {
    if (m != 0) return std::numeric_limits<float>::quiet_NaN();
    return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  }
  const float v =
      e == 0 ? std::ldexp(static_cast<float>(m), -16) : std::ldexp(1.0f + static_cast<float>(m) / 4.0f, e - 15);
  return neg ? -v : v;
}

// The byte is a bare exponent with bias 127, with no sign or mantissa: 127 gives 1, 130 gives 8,
// and 0 gives 2^-127, which a float holds as a subnormal.
float decode_e8m0(std::uint8_t b) { return std::ldexp(1.0f, static_cast<int>(b) - 127); }

// Keeps the upper 16 bits of the float, rounded to nearest with ties to even.
std::uint16_t float_to_bf16_round(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  // NaN must bypass the rounding, whose carry could turn 0x7FFFFFFF into 0x8000, which is minus
  // zero. Plain truncation would not do either, as 0x7F800001 would become infinity; setting 0x40
  // keeps the mantissa nonzero.
  if (std::isnan(v)) return static_cast<std::uint16_t>((bits >> 16) | 0x40);
  // The sum carries into the upper half when the lower half is above 0x8000, or equal to it while
  // the lowest kept bit is 1. So 0x3F808000 stays 0x3F80, and 0x3F818000 goes up to 0x3F82.
  const std::uint32_t rounded = bits + 0x7FFF + ((bits >> 16) & 1);
  return static_cast<std::uint16_t>(rounded >> 16);
}

// Returns layer, expert and projection: "layers.3.ffn.experts.12.w2.weight" gives (3, 12, '2').
// The whole name has to match, so a leading "model." or a trailing suffix gives nullopt.
std::optional<std::tuple<std::uint32_t, std::uint32_t, char>> parse_expert_weight_name(std::string_view name) {
  constexpr std::string_view kLayers = "layers.", kExperts = "ffn.experts.";
  if (!name.starts_with(kLayers)) return std::nullopt;
  name.remove_prefix(kLayers.size());
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> layer = parse_layer_number(name.substr(0, dot));
  name.remove_prefix(dot + 1);
  if (!layer || !name.starts_with(kExperts)) return std::nullopt;
  name.remove_prefix(kExperts.size());
  const std::size_t dot2 = name.find('.');
  if (dot2 == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint32_t> expert = parse_layer_number(name.substr(0, dot2));
  name.remove_prefix(dot2 + 1);
  if (!expert) return std::nullopt;
  for (char p : {'1', '2', '3'}) {
    if (name == std::string("w") + p + ".weight") return std::make_tuple(*layer, *expert, p);
  }
  return std::nullopt;
}

// Multiplies each FP8 weight by the scale of its 128 by 128 block and returns BF16 bytes in the
// same row-major order, two per weight. The scale buffer's length is tested at each lookup, so a
// short one gives an error instead of a read past its end.
base::Result<std::vector<std::uint8_t>, std::string> dequantize_fp8_block_scales(std::span<const std::uint8_t> weight,
                                                                                 bool e5m2, std::uint64_t rows,
                                                                                 std::uint64_t columns,
                                                                                 std::span<const std::uint8_t> scales,
                                                                                 bool f32_scales) {
  std::uint64_t count = 0;
  // A product that wraps around could equal the byte count by chance, so overflow is refused as a
  // mismatch as well.
  if (__builtin_mul_overflow(rows, columns, &count) || count != weight.size()) {
    return base::err("FP8 weight byte length " + std::to_string(weight.size()) + " does not match shape [" +
                     std::to_string(rows) + ", " + std::to_string(columns) + "]");
  }
  const std::uint64_t col_blocks = ceil_div(columns, kFp8Block), row_blocks = ceil_div(rows, kFp8Block);
  std::vector<std::uint8_t> out;
  out.reserve(2 * count);
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t c = 0; c < columns; ++c) {
      const std::uint8_t b = weight[r * columns + c];
      const float v = e5m2 ? decode_fp8_e5m2(b) : decode_fp8_e4m3(b);
      // Blocks are numbered row by row across the grid. With 512 columns there are 4 blocks per
      // row, so row 130, column 300 uses index 1 * 4 + 2 = 6.
      const std::uint64_t index = (r / kFp8Block) * col_blocks + c / kFp8Block;
      float scale;
      if (!f32_scales) {
        if (index >= scales.size()) {
          return base::err("e8m0 scale buffer too short: need index " + std::to_string(index) + " (grid " +
                           std::to_string(row_blocks) + "x" + std::to_string(col_blocks) + ")");
        }
        scale = decode_e8m0(scales[index]);
      } else {
        // Below 2^62, 4 * index + 3 is at most 2^64 - 1, so the length test that follows cannot
        // wrap.
        if (index >= (std::uint64_t{1} << 62)) return base::err(std::string("f32 scale index overflowed"));
        if (4 * index + 3 >= scales.size()) {
          return base::err("f32 scale buffer too short: need index " + std::to_string(index) + " (grid " +
                           std::to_string(row_blocks) + "x" + std::to_string(col_blocks) + ")");
        }
        std::uint32_t word = 0;
        // Builds the little-endian word from its highest byte down, which depends on neither the
        // host's byte order nor the buffer's alignment.
        for (int k = 3; k >= 0; --k) word = (word << 8) | scales[4 * index + static_cast<std::uint64_t>(k)];
        scale = std::bit_cast<float>(word);
      }
      // An e8m0 scale only moves the exponent, and an FP8 mantissa fits in BF16's seven bits, so
      // within the normal range this is exact. Rounding matters mainly for F32 scales.
      const std::uint16_t h = float_to_bf16_round(v * scale);
      out.push_back(static_cast<std::uint8_t>(h & 0xFF));
      out.push_back(static_cast<std::uint8_t>(h >> 8));
    }
  }
  return out;
}

// Returns nullopt, with nothing written, when no tensor needs converting. Otherwise the result
// carries specs pointing into the side file and the names of the source tensors they stand in for.
base::Result<std::optional<DeepseekV4QuantizedConversion>, ConvertError> convert_deepseek_v4_quantized_tensors(
    const fs::path& dir, std::string_view /*model_type*/, const ConfigDoc& doc, const TensorMappingProfile& profile,
    const std::vector<SafetensorEntry>& entries) {
  // The keys are views into the entries' own names. emplace keeps the first entry if a name occurs
  // twice.
  std::map<std::string_view, const SafetensorEntry*> by_name;
  for (const SafetensorEntry& e : entries) by_name.emplace(e.name, &e);
  std::vector<GeneratedTensor> generated;
  DeepseekV4QuantizedConversion result;
  std::map<std::pair<std::uint32_t, char>, std::vector<ExpertMember>> groups;
  // The search starts from the scales, so a weight without a matching ".scale" entry is left as it
  // is.
  for (const SafetensorEntry& scale : entries) {
    if (!scale.name.ends_with(".scale")) continue;
    // 6 is the length of ".scale". Names ending in ".scales" fail the test above and never get
    // here.
    const std::string weight_name = scale.name.substr(0, scale.name.size() - 6) + ".weight";
    const auto it = by_name.find(weight_name);
    if (it == by_name.end()) continue;
    const SafetensorEntry& weight = *it->second;
    const auto expert = parse_expert_weight_name(weight.name);
    // Packed 4-bit weights appear as U8 or F4. Outside the expert names such a pair is passed
    // over, not treated as an error.
    if (weight.dtype == "U8" || weight.dtype == "F4") {
      if (!expert) continue;
      if (scale.dtype != "U8" && scale.dtype != "F8_E8M0") {
        return base::err(invalid_quantized_contract("FP4 expert scale " + scale.name +
                                                    " must be U8/F8_E8M0 (e8m0), got " + scale.dtype));
      }
      const auto [layer, number, projection] = *expert;
      // An expert is only collected here, since its stack needs the whole group. The ordered map
      // later yields groups by layer and then projection, which fixes their order in the side
      // file.
      groups[{layer, projection}].push_back({number, &weight, &scale});
    } else if (weight.dtype == "F8_E4M3" || weight.dtype == "F8_E5M2") {
      if (expert) {
        const auto [layer, number, projection] = *expert;
        return base::err(invalid_quantized_contract(
            "per-expert FP8 tensor " + weight.name + " (layer " + std::to_string(layer) + ", expert " +
            std::to_string(number) + ", w" + std::string(1, projection) +
            ") cannot be stacked; only BF16/F32 per-expert weights (dropped) or FP4 packed experts are supported"));
      }
      // FP8 tensors the profile does not map are skipped before any bytes are read, and are not
      // listed as replaced.
      if (!match_tensor(weight.name, profile)) continue;
      if (weight.shape.size() != 2) {
        return base::err(invalid_quantized_contract("FP8 weight " + weight.name +
                                                    " must be 2-D with a 128-block scale grid, got shape " +
                                                    dsv4_list_text(weight.shape)));
      }
      // Partial blocks at the edges have scales of their own: a [300, 256] weight needs a [3, 2]
      // grid.
      const std::vector<std::uint64_t> grid{ceil_div(weight.shape[0], kFp8Block), ceil_div(weight.shape[1], kFp8Block)};
      if (scale.shape != grid) {
        return base::err(invalid_quantized_contract("FP8 scale " + scale.name + " must have shape " +
                                                    dsv4_list_text(grid) + " (per-128-block grid for weight shape " +
                                                    dsv4_list_text(weight.shape) + "), got " +
                                                    dsv4_list_text(scale.shape)));
      }
      ZO_TRY(Bytes w, read_tensor_bytes(dir, weight));
      ZO_TRY(Bytes s, read_tensor_bytes(dir, scale));
      bool f32 = false;
      if (scale.dtype == "F32") {
        f32 = true;
      } else if (scale.dtype != "U8" && scale.dtype != "F8_E8M0") {
        return base::err(
            invalid_quantized_contract("FP8 scale " + scale.name + " must be F8_E8M0, U8, or F32, got " + scale.dtype));
      }
      auto bf16 = dequantize_fp8_block_scales(w, weight.dtype == "F8_E5M2", weight.shape[0], weight.shape[1], s, f32);
      if (!bf16.ok()) return base::err(invalid_quantized_contract(weight.name + ": " + bf16.error()));
      // The converted tensor keeps its source's name and shape, so replaced_names is what tells
      // that the original entry is superseded.
      generated.push_back({weight.name, weight.shape, std::move(bf16).value(), "BF16"});
      result.replaced_names.insert(weight.name);
      result.replaced_names.insert(scale.name);
    }
  }
  for (auto& [key, members] : groups) {
    ZO_RETURN_IF_ERROR(
        stack_expert_group(dir, doc, key.first, key.second, std::move(members), generated, result.replaced_names));
  }
  // Leaves before the write, so a model without such tensors gets no side file.
  if (generated.empty()) return std::optional<DeepseekV4QuantizedConversion>();

  // Specs are built before the file is written, so a tensor with no role mapping fails without
  // touching the disk. The scales of a stack are stored in the file but get no spec of their own.
  for (const GeneratedTensor& t : generated) {
    if (t.name.ends_with(".scales")) continue;
    const std::optional<TensorMatch> match = match_tensor(t.name, profile);
    if (!match) {
      return base::err(invalid_quantized_contract("converted tensor " + t.name + " has no DeepSeek V4 role mapping"));
    }
    NativeTensorSpec spec;
    spec.name = t.name;
    spec.role = match->role;
    spec.layer_index = match->layer_index;
    spec.shape = t.shape;
    // U32 comes only from stack_expert_group and BF16 only from the FP8 path, so the dtype alone
    // tells which kind of tensor this is.
    if (t.dtype == "U32") {
      spec.dtype = NativeTensorDataType::U32;
      spec.source_quantized = true;
      spec.quantization = NativeTensorQuantization{"mxfp4", 32, 4};
    } else if (t.dtype == "BF16") {
      spec.dtype = NativeTensorDataType::Bf16;
    } else {
      return base::err(invalid_quantized_contract("internal error: unexpected generated dtype " + t.dtype));
    }
    result.specs.push_back(std::move(spec));
  }
  ZO_TRY(auto ranges, write_side_file(dir, generated));
  // File, offset and length can be filled in only now, because the offsets depend on the size of
  // the finished header.
  for (NativeTensorSpec& spec : result.specs) {
    const auto it = ranges.find(spec.name);
    if (it == ranges.end()) {
      return base::err(
          invalid_quantized_contract("internal error: generated tensor " + spec.name + " missing from layout"));
    }
    spec.file = kDeepseekV4SideFileName;
    spec.offset_bytes = it->second.first;
    spec.length_bytes = it->second.second;
  }
  return std::optional<DeepseekV4QuantizedConversion>(std::move(result));
}

// Checks that each mapped tensor marked source_quantized has both its scales and its biases among
// entries. Only the names are compared, not shapes or dtypes, and the first one absent is
// reported.
base::Result<void, ConvertError> validate_deepseek_v4_quantized_triplets(const std::vector<NativeTensorSpec>& mapped,
                                                                         const std::vector<SafetensorEntry>& entries) {
  std::set<std::string_view> names;
  for (const SafetensorEntry& e : entries) names.insert(e.name);
  for (const NativeTensorSpec& s : mapped) {
    if (!s.source_quantized) continue;
    // 7 is the length of ".weight": "x.weight" needs "x.scales" and "x.biases". A name without
    // that ending is used whole as the base.
    const std::string base = s.name.ends_with(".weight") ? s.name.substr(0, s.name.size() - 7) : s.name;
    for (const char* companion : {"scales", "biases"}) {
      const std::string want = base + "." + companion;
      if (!names.contains(want)) {
        return base::err(
            invalid_quantized_contract("quantized tensor " + s.name + " is missing its MLX affine sidecar " + want));
      }
    }
  }
  return {};
}

}  // namespace zo::core
