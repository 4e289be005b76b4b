// A file mapped whole for reading tensors in place, guarded against being changed underneath.
//
// Weights read as stored are the mapping's own pages: nothing is copied and the page cache shares
// them with every other reader of the file. A mapping alone would let any process that truncates
// or rewrites the file take the reader down (a read of a page past the new end faults) or change
// its weights. So the file is held with a read lease: before another process may open it for
// writing or truncate it, the kernel stops that process and tells this one, which copies the
// mapping into memory of its own at the same addresses (every array pointing into it stays valid
// and keeps the weights it was loaded with) and then lets the other process go on.
//
// A file the lease cannot be taken on (another filesystem, another owner, open for writing
// somewhere) is not mapped in place: open() reports it, and the caller copies its tensors.
//
// Thread safety: a MappedFile may be released from any thread; the copy on a lease break runs
// on one process-wide watcher thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace zo::array {

class MappedFile {
 public:
  // How open() may hand the file out.
  enum class Access {
    // Guarded by a lease: tensors may be read in place for as long as the mapping is held.
    InPlace,
    // No lease: the mapping lives only as long as the MappedFile; tensors must be copied.
    CopyOnly,
  };

  // Maps the regular file at `path` privately (a write copies its page, never reaching the file).
  // Errors are the system's ("cannot open: ...", "cannot stat: ...", "not a regular file",
  // "cannot map: ..."), without the path.
  static base::Result<std::shared_ptr<MappedFile>> open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
  size_t size() const { return size_; }
  Access access() const { return access_; }
  // Whether a lease break made the mapping a private copy (tests).
  bool detached() const;

  // Lease breaks seen since start, each copied (tests).
  static uint64_t lease_breaks();

 private:
  MappedFile() = default;
  friend struct LeaseWatcher;

  int fd_ = -1;
  void* addr_ = nullptr;
  size_t size_ = 0;
  Access access_ = Access::CopyOnly;
};

}  // namespace zo::array
