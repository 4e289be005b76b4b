#include "array/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "array/safetensors_header.h"

namespace zo::array {

namespace {

std::string os_error(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Owns an open descriptor and a read-only mapping; both released on every path.
struct MappedFile {
  int fd = -1;
  void* addr = nullptr;
  size_t size = 0;
  ~MappedFile() {
    if (addr) munmap(addr, size);
    if (fd >= 0) close(fd);
  }
};

}  // namespace

base::Result<SafetensorsContents> load_safetensors(const std::string& path) {
  const std::string pre = "[load_safetensors] " + path + ": ";
  MappedFile f;
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return base::err(pre + "cannot open: " + os_error(errno));
  struct stat st;
  if (fstat(f.fd, &st) != 0) return base::err(pre + "cannot stat: " + os_error(errno));
  if (!S_ISREG(st.st_mode)) return base::err(pre + "not a regular file");
  f.size = size_t(st.st_size);
  if (f.size < 8) return base::err(pre + "file too small (" + std::to_string(f.size) + " bytes)");
  f.addr = mmap(nullptr, f.size, PROT_READ, MAP_PRIVATE, f.fd, 0);
  if (f.addr == MAP_FAILED) {
    f.addr = nullptr;
    return base::err(pre + "cannot map: " + os_error(errno));
  }
  const auto* bytes = static_cast<const uint8_t*>(f.addr);
  ZO_TRY_WITH(const SafetensorsIndex index, parse_safetensors_header(bytes, f.size),
              [&](const std::string& e) { return pre + e; });
  SafetensorsContents out;
  out.metadata.insert(index.metadata.begin(), index.metadata.end());
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (const SafetensorsEntry& e : index.tensors) {
    // from_data copies (memcpy tolerates unaligned sources).
    out.tensors.emplace(e.name, Array::from_data(bytes + e.begin, e.shape, static_cast<Dtype>(e.dtype.code)));
    // The mapped pages already copied leave the process's resident set at once: a file read
    // whole would otherwise count twice (its copy and its mapping) until the end of the read.
    // The page holding the tensor's end may still serve the next tensor.
    const uintptr_t lo = reinterpret_cast<uintptr_t>(bytes + e.begin) / page * page;
    const uintptr_t hi = reinterpret_cast<uintptr_t>(bytes + e.end) / page * page;
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
  }
  return out;
}

}  // namespace zo::array
