/*
 * Opens a safetensors file, checks the header entries of the requested tensors, and then copies
 * single rows of them into new arrays. The two open functions meet in open_selected, which passes
 * each requested entry through validate_entry and stores the resulting shape, row size and
 * absolute byte range in the reader. gather_rows works from that stored metadata and the
 * descriptor kept open, so the header is parsed once. Row reads go through pread_exact and change
 * no reader state but an atomic byte counter. Failures come back as error texts that name the file
 * or the tensor.
 */
#include "mlx_sys/io_rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/json.h"
#include "base/text.h"

namespace mlx_sys::io_rows {

namespace json = zo::base::json;
using zo::base::err;

namespace {

// Pairs the system's message with its number: on Linux, errno 2 becomes "No such file or directory
// (os error 2)".
std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }
std::string num(uint64_t v) { return std::to_string(v); }

// Accepts fewer types than parse_safetensors_dtype: I32, I64 or BOOL entries, for instance, are
// refused here. An empty result becomes the caller's "unsupported dtype" error.
std::optional<MlxDtype> row_dtype(const std::string& t) {
  if (t == "U8" || t == "UINT8") return MlxDtype::Uint8;
  if (t == "U32" || t == "UINT32") return MlxDtype::Uint32;
  if (t == "F16" || t == "FLOAT16") return MlxDtype::Float16;
  if (t == "F32" || t == "FLOAT32") return MlxDtype::Float32;
  if (t == "BF16" || t == "BFLOAT16") return MlxDtype::Bfloat16;
  return std::nullopt;
}

// Gives nothing for a value that is not a number or not a u64, such as -1, so that callers can
// report the field by name.
std::optional<uint64_t> as_u64(const json::Value& v) {
  if (!v.is_number() || !v.is_u64()) return std::nullopt;
  return v.as_u64();
}

// Turns one header entry into metadata that gather_rows can index without looking at the header
// again. On success each dimension is positive, end - start equals rows * row_bytes, and the range
// lies inside file_len. data_base is where tensor data begins, since data_offsets in the header
// count from there. rank must be at least 1 because shape[0] is read as the row count. The order
// of the checks decides which error a doubly bad entry reports.
zo::base::Result<RowTensorMeta> validate_entry(const std::string& name, const json::Value& e, uint64_t data_base,
                                               uint64_t file_len, size_t rank) {
  const std::string pre = "tensor entry " + name;
  if (!e.is_object()) return err(pre + " is not an object");
  RowTensorMeta m;
  const json::Value* dt = e.find("dtype");
  if (!dt || !dt->is_string()) return err(pre + " missing dtype");
  auto dtype = row_dtype(dt->as_string());
  if (!dtype) return err(pre + ": unsupported dtype " + dt->as_string());
  m.dtype_name = dt->as_string();
  m.dtype = *dtype;
  m.element_size = size_bytes(*dtype);
  const json::Value* sh = e.find("shape");
  if (!sh || !sh->is_array()) return err(pre + " missing shape");
  // Must come before the loop below, which indexes the dimensions up to rank.
  if (sh->items().size() != rank) {
    return err(pre + ": expected rank-" + num(rank) + " shape, got rank " + num(sh->items().size()));
  }
  for (size_t i = 0; i < rank; ++i) {
    auto d = as_u64(sh->items()[i]);
    if (!d) return err(pre + ": shape dim " + num(i) + " is not a u64");
    if (*d == 0) return err(pre + ": shape dim " + num(i) + " must be positive, got 0");
    // Dimensions are stored as int32_t, so 2147483648 would not survive the cast below.
    if (*d > 2147483647u) return err(pre + ": shape dim " + num(i) + "=" + num(*d) + " exceeds i32::MAX");
    m.shape.push_back(int32_t(*d));
  }
  m.rows = uint64_t(m.shape[0]);
  // Elements in one row, the product of all dimensions but the first: shape [4, 3, 5] gives 15,
  // and a rank-1 shape would give 1.
  uint64_t trailing = 1;
  for (size_t i = 1; i < rank; ++i) {
    if (__builtin_mul_overflow(trailing, uint64_t(m.shape[i]), &trailing)) {
      return err(pre + ": trailing dimensions overflow usize");
    }
  }
  m.row_elements = trailing;
  uint64_t count, bytes;
  if (__builtin_mul_overflow(m.rows, trailing, &count)) return err(pre + ": rows*cols overflows usize");
  if (__builtin_mul_overflow(count, m.element_size, &bytes)) return err(pre + ": byte length overflows usize");
  const json::Value* offs = e.find("data_offsets");
  if (!offs || !offs->is_array()) return err(pre + " missing data_offsets");
  if (offs->items().size() != 2) return err(pre + " data_offsets must have 2 elements");
  auto s = as_u64(offs->items()[0]);
  if (!s) return err(pre + " data_offsets[0] not u64");
  auto en = as_u64(offs->items()[1]);
  if (!en) return err(pre + " data_offsets[1] not u64");
  std::string range = "[" + num(*s) + "," + num(*en) + "]";
  // Has to precede the length comparison, where end - start would wrap around for a reversed
  // range.
  if (*en < *s) return err(pre + ": data_offsets " + range + " has start > end");
  // Ties the byte range to the shape. A [6, 2] U8 tensor needs exactly 12 bytes, so each row id
  // below 6 falls within the range.
  if (*en - *s != bytes) {
    std::string dims = "[";
    for (size_t i = 0; i < m.shape.size(); ++i) dims += (i ? ", " : "") + std::to_string(m.shape[i]);
    dims += "]";
    return err(pre + ": data_offsets byte length " + num(*en - *s) + " does not match shape " + dims + " dtype " +
               m.dtype_name + " expected " + num(bytes));
  }
  // From here the offsets are absolute. The sums are checked because a wrapped one could land back
  // inside the file and pass the bounds check below.
  if (__builtin_add_overflow(*s, data_base, &m.start))
    return err(pre + ": data_offsets start " + num(*s) + " overflows");
  if (__builtin_add_overflow(*en, data_base, &m.end)) return err(pre + ": data_offsets end " + num(*en) + " overflows");
  if (m.start > file_len || m.end > file_len) {
    return err(pre + ": data_offsets " + range + " out of bounds (file " + num(file_len) + " bytes, data_base " +
               num(data_base) + ")");
  }
  // The stride between rows: gather_rows finds row id at start + id * row_bytes.
  if (__builtin_mul_overflow(m.row_elements, m.element_size, &m.row_bytes)) {
    return err(pre + ": row byte length overflows");
  }
  return m;
}

}  // namespace

// pread takes its own offset and leaves the descriptor's position alone, so concurrent gathers can
// share one descriptor. It may return fewer bytes than asked, hence the loop. A len of 0 succeeds
// without a read.
zo::base::Status pread_exact(int fd, uint8_t* buf, uint64_t len, uint64_t offset) {
  while (len > 0) {
    // One call asks for at most 2147483647 bytes; a 3 GiB read therefore takes at least two calls.
    size_t chunk = size_t(std::min<uint64_t>(len, 2147483647u));
    ssize_t n = pread(fd, buf, chunk, off_t(offset));
    if (n < 0) {
      // Nothing was transferred, so the same chunk is tried again with buf and offset unchanged.
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // Zero means end of file. Without this exit len would never shrink and the loop would not end.
    if (n == 0) return err("failed to fill whole buffer");
    buf += n;
    offset += uint64_t(n);
    len -= uint64_t(n);
  }
  return {};
}

// Written by hand because std::atomic cannot be moved; the counter's value is loaded and carried
// over. The source's descriptor becomes -1 so that its destructor does not close the file the new
// reader is using.
SafetensorsRowReader::SafetensorsRowReader(SafetensorsRowReader&& other) noexcept
    : max_output_bytes(other.max_output_bytes),
      tensors_(std::move(other.tensors_)),
      file_len_(other.file_len_),
      bytes_read_(other.bytes_read_.load()),
      fd_(other.fd_) {
  other.fd_ = -1;
}

SafetensorsRowReader::~SafetensorsRowReader() {
  if (fd_ >= 0) close(fd_);
}

// The strict form: a requested name the header lacks is an error, and so is a forbidden name it
// has.
zo::base::Result<SafetensorsRowReader> SafetensorsRowReader::open_inner(const std::string& path,
                                                                        const std::vector<std::string>& names,
                                                                        size_t expected_rank,
                                                                        const std::vector<std::string>& forbidden) {
  return open_selected(path, names, expected_rank, forbidden, false);
}

zo::base::Result<SafetensorsRowReader> SafetensorsRowReader::open_headers(const std::string& path,
                                                                          const std::vector<std::string>& names,
                                                                          size_t expected_rank) {
  return open_selected(path, names, expected_rank, {}, true);
}

zo::base::Result<SafetensorsRowReader> SafetensorsRowReader::open_selected(const std::string& path,
                                                                           const std::vector<std::string>& names,
                                                                           size_t expected_rank,
                                                                           const std::vector<std::string>& forbidden,
                                                                           bool present_only) {
  // r owns the descriptor from the next line on, so each early return below closes the file
  // through the destructor.
  SafetensorsRowReader r;
  r.fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r.fd_ < 0) return err("open " + path + ": " + os_error(errno));
  struct stat st;
  if (fstat(r.fd_, &st) != 0) return err("metadata " + path + ": " + os_error(errno));
  uint64_t len = uint64_t(st.st_size);
  // The length prefix takes 8 bytes; a shorter file cannot hold it.
  if (len <= 7) return err("safetensors file " + path + " too small (" + num(len) + " bytes)");
  uint8_t prefix[8];
  ZO_RETURN_IF_ERROR_WITH(pread_exact(r.fd_, prefix, 8, 0),
                          [&](const std::string& e) { return "read header length " + path + ": " + e; });
  uint64_t n = 0;
  // The prefix is little-endian, so the loop starts at the highest byte: bytes 2, 1, 0, 0, 0, 0,
  // 0, 0 give 1 * 256 + 2 = 258.
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];
  // Checked before n is used: it bounds the header allocation and keeps n + 8 below from wrapping.
  if (n >= kHeaderCap) {
    return err("safetensors header length " + num(n) + " reaches or exceeds cap " + num(kHeaderCap) + " in " + path);
  }
  if (len < n + 8) return err("safetensors header length " + num(n) + " exceeds file size " + num(len) + " in " + path);
  std::string header(n, '\0');
  ZO_RETURN_IF_ERROR_WITH(pread_exact(r.fd_, reinterpret_cast<uint8_t*>(header.data()), n, 8),
                          [&](const std::string& e) { return "read header " + path + ": " + e; });
  ZO_TRY_WITH(const json::Value root, json::parse(header),
              [&](const auto& e) { return "parse safetensors header in " + path + ": " + e.to_string(); });
  if (!root.is_object()) return err("safetensors header is not a JSON object in " + path);
  // Looks through the whole header, whether or not the name was also requested, and runs before
  // any requested entry is validated.
  for (const std::string& f : forbidden) {
    if (root.find(f)) return err("forbidden tensor " + zo::base::debug_quote(f) + " in " + path);
  }
  for (const std::string& name : names) {
    if (r.tensors_.count(name)) {
      return err("open_selected " + path + ": duplicate tensor request " + zo::base::debug_quote(name));
    }
    const json::Value* e = root.find(name);
    if (!e && present_only) continue;
    if (!e) return err("open_selected " + path + ": tensor " + zo::base::debug_quote(name) + " not found in header");
    // n + 8 skips the prefix and the header, which is where the data section starts.
    ZO_TRY(RowTensorMeta meta, validate_entry(name, *e, n + 8, len, expected_rank));
    r.tensors_.emplace(name, std::move(meta));
  }
  // The size seen at open, not refreshed later. A file cut short afterwards is noticed by
  // pread_exact instead.
  r.file_len_ = len;
  return r;
}

// Returns a copy, so the result stays usable after the reader is gone.
std::optional<RowTensorMeta> SafetensorsRowReader::tensor_meta(const std::string& name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return std::nullopt;
  return it->second;
}

// Runs all checks on the request first, then reads one row per id into a buffer in request order.
// A repeated id is read again for each occurrence.
zo::base::Result<MlxArray> SafetensorsRowReader::gather_rows(const std::string& name,
                                                             const std::vector<uint64_t>& ids) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) return err("unknown tensor " + name);
  const RowTensorMeta& m = it->second;
  const uint64_t count = ids.size();
  const uint64_t r = m.row_bytes;
  // The count becomes the first dimension of the result, which is an int32_t.
  if (count > 2147483647u) return err("gather " + name + ": row count " + num(count) + " exceeds i32::MAX");
  uint64_t total;
  if (__builtin_mul_overflow(count, r, &total)) return err("gather " + name + ": output byte length overflows usize");
  // Comes before the buffer is allocated, so an oversized request costs no memory. A total equal
  // to the budget passes.
  if (total > max_output_bytes) {
    return err("gather " + name + ": output " + num(total) + " bytes exceeds budget " + num(max_output_bytes) +
               " bytes (" + num(count) + " rows x " + num(r) + " bytes/row)");
  }
  std::vector<int32_t> shape = m.shape;
  shape[0] = int32_t(count);
  // No ids still give a well-formed array: for a [6, 2] tensor its shape is [0, 2]. The file is
  // not touched.
  if (count == 0) return MlxArray::from_raw_data({}, shape, m.dtype);
  // Checks every id before the first read, so a bad id at the end does not waste the reads ahead
  // of it.
  for (size_t p = 0; p < ids.size(); ++p) {
    if (ids[p] >= m.rows) {
      return err("gather " + name + ": row id " + num(ids[p]) + " at position " + num(p) + " out of bounds (rows " +
                 num(m.rows) + ")");
    }
  }
  std::vector<uint8_t> buf(total);
  for (size_t p = 0; p < ids.size(); ++p) {
    // With start 100 and 2-byte rows, row 5 has rel 10, off 110 and end 112.
    uint64_t id = ids[p], rel, off, end;
    if (__builtin_mul_overflow(id, r, &rel)) return err("gather " + name + ": row offset overflows for row " + num(id));
    if (__builtin_add_overflow(m.start, rel, &off)) {
      return err("gather " + name + ": absolute offset overflows for row " + num(id));
    }
    if (__builtin_add_overflow(off, r, &end))
      return err("gather " + name + ": absolute end overflows for row " + num(id));
    std::string range = "[" + num(off) + "," + num(end) + "]";
    if (end > file_len_) {
      return err("gather " + name + ": row " + num(id) + " range " + range + " out of bounds (file " + num(file_len_) +
                 " bytes; file may be truncated)");
    }
    if (end > m.end) return err("gather " + name + ": row " + num(id) + " range " + range + " outside tensor bounds");
    // The slot in buf depends on the position p and the place in the file on the id, which is what
    // keeps the requested order.
    if (auto s = pread_exact(fd_, buf.data() + p * r, r, off); !s.ok()) {
      return err("gather " + name + ": read row " + num(id) + " at file offset " + num(off) + ": " + s.error() +
                 " (file may be truncated)");
    }
  }
  // Reached only when all rows were read, so a failed gather adds nothing, even if some rows had
  // arrived.
  bytes_read_.fetch_add(total);
  return MlxArray::from_raw_data(buf, shape, m.dtype);
}

}  // namespace mlx_sys::io_rows
