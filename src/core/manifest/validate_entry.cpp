// Checks of one tensor entry against the model directory: the entry's own fields, the file that
// holds its bytes (metadata only, never its contents) and its quantisation descriptor.

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/env.h"
#include "base/text.h"
#include "core/manifest/validate_internal.h"

namespace zo::core::validate_internal {
namespace {

bool has_parent_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

bool is_gguf_block(NativeTensorDataType d) {
  return d == NativeTensorDataType::Q4Km || d == NativeTensorDataType::Q5Km || d == NativeTensorDataType::Q6Km ||
         d == NativeTensorDataType::Q8Zero;
}

// Message pieces of the two byte ranges an entry can name: its own bytes and those of its
// quantized source.
struct RangeTexts {
  const char* kind;     // "" or " quantized_source"
  const char* missing;  // "file" or "quantized_source file"
};

// The file must be a relative path that stays below the root by its text (no ".." component),
// must exist as a regular file after following symbolic links (a model-hub snapshot links every
// file into the hub's blob store, outside the directory, which is fine), and must hold the whole
// byte range [offset, offset + length).
Status validate_range(const std::filesystem::path& root_dir, const std::string& name, const std::string& file,
                      std::uint64_t offset, std::uint64_t length, const RangeTexts& t) {
  const std::string prefix = "tensor " + name + t.kind;
  if (!file.empty() && file[0] == '/') return invalid(prefix + " file path must be relative");
  if (has_parent_component(file)) return invalid(prefix + " file path must not escape root_dir");
  const std::filesystem::path path = root_dir / file;
  const std::string shown = path.string();
  struct stat st {};
  // A NUL byte would cut the path short for the system call (and could drop the checked
  // components after it), and the weight loader stops the process on such a path; so it is
  // refused here as the invalid argument it is.
  const int rc = file.find('\0') != std::string::npos ? (errno = EINVAL, -1) : ::stat(shown.c_str(), &st);
  if (rc != 0) {
    return invalid("tensor " + name + " references missing " + t.missing + " " + shown + ": " +
                   base::os_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return invalid(prefix + " path " + shown + " is not a file");
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) {
    return invalid(prefix + " byte range overflowed");
  }
  const auto file_len = static_cast<std::uint64_t>(st.st_size);
  if (file_len < end) {
    return invalid(prefix + " byte range [" + num(offset) + ", " + num(end) + ") exceeds file length " + num(file_len));
  }
  return {};
}

// The entry's own file and byte range.
Status validate_tensor_path(const std::filesystem::path& root_dir, const NativeTensorSpec& e) {
  return validate_range(root_dir, e.name, e.file, e.offset_bytes, e.length_bytes, {"", "file"});
}

// The quantised source's file and byte range, when the entry names one.
Status validate_quantized_source_path(const std::filesystem::path& root_dir, const NativeTensorSpec& e) {
  if (!e.quantized_source) return {};
  const NativeQuantizedTensorSource& src = *e.quantized_source;
  if (!e.source_quantized) {
    return invalid("tensor " + e.name + " declares quantized_source but source_quantized is false");
  }
  if (src.length_bytes == 0) {
    return invalid("tensor " + e.name + " quantized_source must have positive length_bytes");
  }
  return validate_range(root_dir, e.name, src.file, src.offset_bytes, src.length_bytes,
                        {" quantized_source", "quantized_source file"});
}

Status validate_tensor_quantization(const NativeTensorSpec& e, NativeTensorFormat format,
                                    const ExperimentalSwitches& sw) {
  const std::string& name = e.name;
  const std::string dtype = dtype_display_name(e.dtype);
  if (is_gguf_block(e.dtype)) {
    if (format != NativeTensorFormat::Gguf) {
      return invalid("tensor " + name + " uses GGUF block dtype " + dtype + " but tensor_format is " +
                     tensor_format_display_name(format) + ", expected gguf");
    }
    if (!e.source_quantized) {
      return invalid("tensor " + name + " uses GGUF block dtype " + dtype + " but source_quantized is false");
    }
    if (e.quantization) {
      return invalid("tensor " + name + " declares quantization but dtype is " + dtype + ", expected u32");
    }
    return {};
  }
  const bool is_u32 = e.dtype == NativeTensorDataType::U32;
  if (is_u32 && !e.source_quantized && e.role != Role::FfnGateTid2Eid) {
    return invalid("tensor " + name + " uses dtype u32 but source_quantized is false");
  }
  if (!e.quantization) {
    if (e.source_quantized && !is_u32) {
      return invalid("tensor " + name + " is source_quantized but dtype is " + dtype +
                     ", expected u32 or a supported GGUF block dtype");
    }
    return {};
  }
  if (!e.source_quantized) {
    return invalid("tensor " + name + " declares quantization but source_quantized is false");
  }
  if (!is_u32) {
    return invalid("tensor " + name + " declares quantization but dtype is " + dtype + ", expected u32");
  }
  const NativeTensorQuantization& q = *e.quantization;
  if (q.group_size == 0) return invalid("tensor " + name + " quantization group_size must be > 0");
  if (q.mode == "mxfp4") {
    if (q.group_size == 32 && q.bits == 4) return {};
    return invalid("tensor " + name + " MXFP4 quantization requires group_size 32 and bits 4");
  }
  if (q.mode == "mxfp8") {
    if (q.group_size == 32 && q.bits == 8) return {};
    return invalid("tensor " + name + " MXFP8 quantization requires group_size 32 and bits 8");
  }
  if (q.mode == "affine") {
    switch (q.bits) {
      case 4:
      case 5:
      case 6:
      case 8: break;
      case 3:
      case 2: {
        const bool on = q.bits == 3 ? sw.affine_3bit : sw.affine_2bit;
        if (on) break;
        return invalid("tensor " + name + " quantization bits " + num(q.bits) + " requires experimental gate (set " +
                       (q.bits == 3 ? "ZO_ENGINE_3BIT_EXPERIMENTAL" : "ZO_ENGINE_2BIT_EXPERIMENTAL") + "=1)");
      }
      default: return invalid("tensor " + name + " quantization bits must be one of [4, 5, 6, 8], got " + num(q.bits));
    }
    return {};
  }
  return invalid("tensor " + name + " quantization mode " + q.mode + " is unsupported");
}

bool switch_is_on(const char* name) {
  // Read now, not the once-per-process value: see ExperimentalSwitches.
  return base::env_bytes_now(name) == "1";
}

}  // namespace

ExperimentalSwitches read_bit_width_switches() {
  ExperimentalSwitches s;
  s.affine_3bit = switch_is_on("ZO_ENGINE_3BIT_EXPERIMENTAL");
  s.affine_2bit = switch_is_on("ZO_ENGINE_2BIT_EXPERIMENTAL");
  return s;
}

Status validate_tensor_entry(const std::filesystem::path& root_dir, const NativeTensorSpec& e,
                             std::set<std::string>& seen_names, NativeTensorFormat format,
                             const ExperimentalSwitches& switches) {
  const std::string& name = e.name;
  if (is_blank(name)) return invalid("tensor name must not be empty");
  if (!seen_names.insert(name).second) return invalid("duplicate tensor name " + name);
  bool zero_dim = false;
  for (std::uint64_t d : e.shape) zero_dim = zero_dim || d == 0;
  if (zero_dim || (e.shape.empty() && e.role != Role::Other)) {
    return invalid("tensor " + name + " must have only positive dimensions");
  }
  if (e.length_bytes == 0) return invalid("tensor " + name + " must have positive length_bytes");
  ZO_RETURN_IF_ERROR(validate_tensor_path(root_dir, e));
  ZO_RETURN_IF_ERROR(validate_quantized_source_path(root_dir, e));
  return validate_tensor_quantization(e, format, switches);
}

}  // namespace zo::core::validate_internal
