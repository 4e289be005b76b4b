#include "mlx_sys/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "array/allocator.h"
#include "base/json.h"
#include "base/text.h"
#include "mlx_sys/error.h"
#include "mlx_sys/stream.h"

namespace mlx_sys::io {

namespace json = zo::base::json;
using zo::base::err;

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Fills buf from the offset; false with errno-style text on failure. The loader reads the header
// and the selected ranges with positioned reads rather than through a mapping: a file truncated by
// another process while mapped would raise SIGBUS and kill the engine, whereas a short read here
// ends in the same "changed while mapped" refusal the size and time check gives.
bool pread_all(int fd, uint8_t* buf, uint64_t len, uint64_t off, std::string* error) {
  while (len > 0) {
    size_t chunk = size_t(std::min<uint64_t>(len, 2147483647u));
    ssize_t n = pread(fd, buf, chunk, off_t(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = os_error(errno);
      return false;
    }
    if (n == 0) {
      *error = "failed to fill whole buffer";
      return false;
    }
    buf += n;
    off += uint64_t(n);
    len -= uint64_t(n);
  }
  return true;
}

std::string time_text(const std::optional<timespec>& t) {
  if (!t) return "None";
  return "Some(SystemTime { tv_sec: " + std::to_string(t->tv_sec) + ", tv_nsec: " + std::to_string(t->tv_nsec) + " })";
}

bool same_time(const std::optional<timespec>& a, const std::optional<timespec>& b) {
  if (!a || !b) return !a && !b;
  return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
}

std::string shape_debug(const json::Array& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += "Number(" + (dims[i].is_number() ? dims[i].number_text() : std::string("?")) + ")";
  }
  return out + "]";
}

std::string dims_text(const std::vector<int32_t>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) out += (i ? ", " : "") + std::to_string(dims[i]);
  return out + "]";
}

// The storage a selected tensor owns: the positioned reads fill it straight from the file, so each
// tensor is copied once, and the array takes it over without another copy. Its bytes count as the
// runtime's active memory while the array holds them, as a buffer the runtime allocated would, so
// memory reports and the retention headroom see the loaded weights.
class TensorBytes {
 public:
  static constexpr std::align_val_t kAlign{64};
  explicit TensorBytes(uint64_t size)
      : data_(static_cast<uint8_t*>(::operator new(size_t(size), kAlign))), size_(size_t(size)) {
    zo::array::allocator().count_mapped(size_);
  }
  ~TensorBytes() {
    zo::array::allocator().uncount_mapped(size_);
    ::operator delete(data_, kAlign);
  }
  TensorBytes(const TensorBytes&) = delete;
  TensorBytes& operator=(const TensorBytes&) = delete;
  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_;
  size_t size_;
};

// Hands `bytes` to a new array of that shape and dtype; the array frees them when it goes.
MlxArray adopt_tensor_bytes(std::unique_ptr<TensorBytes> bytes, uint64_t size, const std::vector<int32_t>& dims,
                            MlxDtype dtype) {
  // A bool element is 0 or 1 in the runtime whatever nonzero byte the file stores.
  if (dtype == MlxDtype::Bool) {
    for (uint64_t i = 0; i < size; ++i) bytes->data()[i] = bytes->data()[i] != 0;
  }
  TensorBytes* owner = bytes.release();
  prepare_error_capture();
  mlx_array h =
      mlx_array_new_data_managed_payload(owner->data(), dims.empty() ? nullptr : dims.data(), int(dims.size()),
                                         int(dtype), owner, [](void* p) { delete static_cast<TensorBytes*>(p); });
  if (h.ctx == nullptr) {
    delete owner;
    fatal(last_error_message("mlx_array_new_data_managed_payload"));
  }
  return MlxArray(h);
}

bool mul_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_mul_overflow(a, b, out); }
bool add_overflows(uint64_t a, uint64_t b, uint64_t* out) { return __builtin_add_overflow(a, b, out); }

}  // namespace

std::optional<MlxDtype> parse_safetensors_dtype(const std::string& t) {
  if (t == "BOOL") return MlxDtype::Bool;
  if (t == "U8" || t == "UINT8" || t == "F8_E4M3" || t == "F8_E8M0") return MlxDtype::Uint8;
  if (t == "U16" || t == "UINT16") return MlxDtype::Uint16;
  if (t == "U32" || t == "UINT32") return MlxDtype::Uint32;
  if (t == "U64" || t == "UINT64") return MlxDtype::Uint64;
  if (t == "I8" || t == "INT8") return MlxDtype::Int8;
  if (t == "I16" || t == "INT16") return MlxDtype::Int16;
  if (t == "I32" || t == "INT32") return MlxDtype::Int32;
  if (t == "I64" || t == "INT64") return MlxDtype::Int64;
  if (t == "F16" || t == "FLOAT16") return MlxDtype::Float16;
  if (t == "F32" || t == "FLOAT32") return MlxDtype::Float32;
  if (t == "BF16" || t == "BFLOAT16") return MlxDtype::Bfloat16;
  return std::nullopt;
}

zo::base::Status ensure_unchanged_since(const std::string& path, const FileState& before) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return err("stat after load " + path + ": " + os_error(errno));
  FileState after{uint64_t(st.st_size), st.st_mtim};
  if (after.size == before.size && same_time(after.mtime, before.mtime)) return {};
  return err("safetensors file " + path + " changed while mapped (size " + std::to_string(before.size) + " -> " +
             std::to_string(after.size) + ", mtime " + time_text(before.mtime) + " -> " + time_text(after.mtime) +
             "); refusing to load possibly-torn tensors");
}

zo::base::Result<TensorMap> load_safetensors_mmap_filtered(const std::string& path, SafetensorsFilter filter,
                                                           const std::set<std::string>& names) {
  // open() would stop at the first NUL and read another file than the one named, so such a path
  // is refused as the whole-file loader refuses it.
  if (path.find('\0') != std::string::npos) fatal("path must not contain null bytes");
  Fd f;
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return err("open " + path + ": " + os_error(errno));
  struct stat st;
  if (fstat(f.fd, &st) != 0) return err("stat " + path + ": " + os_error(errno));
  FileState before{uint64_t(st.st_size), st.st_mtim};
  const uint64_t size = before.size;
  if (size > uint64_t(std::numeric_limits<int64_t>::max())) {
    return err("mmap " + path + ": memory map length overflows isize");
  }
  if (size < 8) return err("safetensors file " + path + " too small (" + std::to_string(size) + " bytes)");
  std::string rerr;
  // A read that fails after the size check means the file changed under us; report that.
  auto read_failure = [&](const std::string& e) -> std::string {
    auto changed = ensure_unchanged_since(path, before);
    if (!changed.ok()) return changed.error();
    return "mmap " + path + ": " + e;
  };
  uint8_t prefix[8];
  if (!pread_all(f.fd, prefix, 8, 0, &rerr)) return err(read_failure(rerr));
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | prefix[i];
  uint64_t data_base;
  if (add_overflows(n, 8, &data_base)) {
    return err("safetensors header length " + std::to_string(n) + " overflows when added to prefix");
  }
  if (size < data_base) {
    return err("safetensors header length " + std::to_string(n) + " exceeds file size " + std::to_string(size));
  }
  std::string header(n, '\0');
  if (n && !pread_all(f.fd, reinterpret_cast<uint8_t*>(header.data()), n, 8, &rerr)) return err(read_failure(rerr));
  ZO_TRY_WITH(const json::Value root, json::parse(header),
              [&](const auto& e) { return "parse safetensors header in " + path + ": " + e.to_string(); });
  if (!root.is_object()) return err("safetensors header is not a JSON object in " + path);

  // Entries in ascending byte order of their names; a name given twice names its last entry,
  // as a lookup of the header object would.
  std::map<std::string, const json::Value*> entries;
  for (const json::Member& m : root.members()) entries.insert_or_assign(m.first, &m.second);

  TensorMap out;
  for (const auto& [name, entry] : entries) {
    if (name == "__metadata__") continue;
    bool listed = names.count(name) != 0;
    if ((filter == SafetensorsFilter::Only && !listed) || (filter == SafetensorsFilter::Except && listed)) continue;
    const json::Value& e = *entry;
    const std::string pre = "tensor entry " + name;
    if (!e.is_object()) return err(pre + " is not an object");
    const json::Value* dt = e.find("dtype");
    if (!dt || !dt->is_string()) return err(pre + " missing dtype");
    auto dtype = parse_safetensors_dtype(dt->as_string());
    if (!dtype) return err(pre + ": unsupported dtype " + dt->as_string());
    const json::Value* sh = e.find("shape");
    if (!sh || !sh->is_array()) return err(pre + " missing shape");
    std::vector<int32_t> dims;
    uint64_t count = 1;
    for (size_t i = 0; i < sh->items().size(); ++i) {
      auto d = sh->items()[i].is_number() ? sh->items()[i].as_u64() : std::nullopt;
      if (!d || !sh->items()[i].is_u64()) return err("shape dim is not a u64 in " + name);
      if (*d > 2147483647u) {
        return err(pre + ": shape dim " + std::to_string(i) + "=" + std::to_string(*d) + " exceeds i32::MAX");
      }
      if (mul_overflows(count, *d, &count))
        return err(pre + ": shape " + shape_debug(sh->items()) + " overflows usize");
      dims.push_back(int32_t(*d));
    }
    uint64_t bytes;
    if (mul_overflows(count, size_bytes(*dtype), &bytes)) return err(pre + ": byte length overflows usize");
    const json::Value* offs = e.find("data_offsets");
    if (!offs || !offs->is_array()) return err(pre + " missing data_offsets");
    if (offs->items().size() != 2) return err(pre + " data_offsets must have 2 elements");
    const json::Value& o0 = offs->items()[0];
    const json::Value& o1 = offs->items()[1];
    if (!o0.is_number() || !o0.is_u64()) return err(pre + " data_offsets[0] not u64");
    if (!o1.is_number() || !o1.is_u64()) return err(pre + " data_offsets[1] not u64");
    uint64_t start = *o0.as_u64(), end = *o1.as_u64();
    std::string range = "[" + std::to_string(start) + "," + std::to_string(end) + "]";
    if (end < start) return err(pre + ": data_offsets " + range + " has start > end");
    uint64_t abs_start, abs_end;
    if (add_overflows(start, data_base, &abs_start)) {
      return err(pre + ": data_offsets start " + std::to_string(start) + " overflows relative to data_base");
    }
    if (add_overflows(end, data_base, &abs_end)) {
      return err(pre + ": data_offsets end " + std::to_string(end) + " overflows relative to data_base");
    }
    if (abs_start > size || abs_end > size) {
      return err(pre + ": data_offsets " + range + " out of bounds (file " + std::to_string(size) + " bytes)");
    }
    if (end - start != bytes) {
      return err(pre + ": data_offsets byte length " + std::to_string(end - start) + " does not match shape " +
                 dims_text(dims) + " dtype " + dt->as_string() + " expected " + std::to_string(bytes));
    }
    auto buf = std::make_unique<TensorBytes>(bytes);
    if (bytes && !pread_all(f.fd, buf->data(), bytes, abs_start, &rerr)) return err(read_failure(rerr));
    out.insert_or_assign(name, adopt_tensor_bytes(std::move(buf), bytes, dims, *dtype));
  }
  close(f.fd);
  f.fd = -1;
  ZO_RETURN_IF_ERROR(ensure_unchanged_since(path, before));
  return out;
}

zo::base::Result<TensorMap> load_safetensors(const std::string& path) {
  if (path.find('\0') != std::string::npos) fatal("path must not contain null bytes");
  // Error texts show the path with invalid UTF-8 replaced, so they stay valid text wherever they
  // go. The runtime opens the path by its own bytes: the replaced text names another file (or
  // none), and a file whose name is not valid UTF-8 could never be loaded.
  const std::string shown = zo::base::utf8_lossy(path);
  prepare_error_capture();
  mlx_stream cpu = mlx_default_cpu_stream_new();
  if (cpu.ctx == nullptr) fatal(last_error_message("mlx_default_cpu_stream_new"));
  mlx_map_string_to_array tensors = mlx_map_string_to_array_new();
  mlx_map_string_to_string meta{nullptr};
  prepare_error_capture();
  if (mlx_load_safetensors(&tensors, &meta, path.c_str(), cpu) != 0) {
    mlx_map_string_to_array_free(tensors);
    mlx_map_string_to_string_free(meta);
    mlx_stream_free(cpu);
    return err("failed to load safetensors " + shown + ": " + last_error_message("mlx_load_safetensors"));
  }
  mlx_map_string_to_string_free(meta);
  mlx_map_string_to_array_iterator it = mlx_map_string_to_array_iterator_new(tensors);
  TensorMap out;
  int rc = 0;
  for (;;) {
    const char* key = nullptr;
    mlx_array value = mlx_array_new();
    rc = mlx_map_string_to_array_iterator_next(&key, &value, it);
    if (rc != 0 || key == nullptr) {
      mlx_array_free(value);
      break;
    }
    out.insert_or_assign(zo::base::utf8_lossy(key), MlxArray(value));
  }
  mlx_map_string_to_array_iterator_free(it);
  mlx_map_string_to_array_free(tensors);
  mlx_stream_free(cpu);
  if (rc == 2) {
    return err("failed to load safetensors " + shown + ": " +
               last_error_message("mlx_map_string_to_array_iterator_next"));
  }
  return out;
}

}  // namespace mlx_sys::io
