#include "array/safetensors.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "array/allocator.h"
#include "array/mapped_file.h"
#include "array/safetensors_header.h"

namespace zo::array {

namespace {

// Whether a tensor is read from the mapping as it lies: its first element must sit at an
// address its element type may be read from.
bool aligned_for(const uint8_t* first, Dtype dtype) {
  const size_t align = size_of(dtype);
  return align > 0 && reinterpret_cast<uintptr_t>(first) % align == 0;
}

// Takes the whole pages inside [first, first + len) out of the resident set (a mapped page comes
// back from the file if read again). The pages at the ends may hold neighbouring tensors.
void drop_inner_pages(const uint8_t* first, size_t len) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(first) + page - 1) / page * page;
  const uintptr_t hi = reinterpret_cast<uintptr_t>(first + len) / page * page;
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

}  // namespace

base::Result<SafetensorsContents> load_safetensors(const std::string& path) {
  const std::string pre = "[load_safetensors] " + path + ": ";
  ZO_TRY_WITH(std::shared_ptr<MappedFile> f, MappedFile::open(path), [&](const std::string& e) { return pre + e; });
  if (f->size() < 8) return base::err(pre + "file too small (" + std::to_string(f->size()) + " bytes)");
  uint8_t* bytes = f->data();
  ZO_TRY_WITH(const SafetensorsIndex index, parse_safetensors_header(bytes, f->size()),
              [&](const std::string& e) { return pre + e; });
  SafetensorsContents out;
  out.metadata.insert(index.metadata.begin(), index.metadata.end());
  const bool in_place = f->access() == MappedFile::Access::InPlace;
  for (const SafetensorsEntry& e : index.tensors) {
    const auto dtype = static_cast<Dtype>(e.dtype.code);
    uint8_t* first = bytes + e.begin;
    const size_t len = e.end - e.begin;
    if (in_place && len > 0 && aligned_for(first, dtype)) {
      // Read in place: the array's buffer is the mapping, held while any tensor of the file is.
      // It counts as active memory as the copy it stands for would.
      // Once the tensor is gone (a projection joined into a copy of its own, say) its pages leave
      // the resident set; tensors never overlap.
      allocator().count_mapped(len);
      out.tensors.emplace(e.name, Array::from_external(first, e.shape, dtype, [f, first, len] {
                            allocator().uncount_mapped(len);
                            drop_inner_pages(first, len);
                          }));
      continue;
    }
    // from_data copies (memcpy tolerates unaligned sources).
    out.tensors.emplace(e.name, Array::from_data(first, e.shape, dtype));
    // The mapped pages copied leave the process's resident set at once: a file read whole would
    // otherwise count twice (its copy and its mapping) until the end of the read.
    drop_inner_pages(first, len);
  }
  return out;
}

}  // namespace zo::array
