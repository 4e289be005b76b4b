// Row-wise reads of single safetensors tensors (mlx_sys::io_rows).
//
// SafetensorsRowReader validates the header once for a set of tensors, keeps the file open and
// copies selected rows (slices along the first dimension) into new arrays with positioned
// reads; nothing else of the file is read. gather_rows and tensor_meta may run on several
// threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"

namespace mlx_sys::io_rows {

struct RowTensorMeta {
  std::string dtype_name;
  std::vector<int32_t> shape;
  uint64_t rows = 0;
  uint64_t row_elements = 0;
  uint64_t row_bytes = 0;
  uint64_t element_size = 0;
  uint64_t start = 0;  // absolute byte range in the file
  uint64_t end = 0;
  MlxDtype dtype = MlxDtype::Uint8;
};

inline constexpr uint64_t kHeaderCap = 100000000;
inline constexpr uint64_t kDefaultMaxOutputBytes = 268435456;

class SafetensorsRowReader {
 public:
  // expected_rank is 2 or 3.
  static zo::base::Result<SafetensorsRowReader> open_inner(const std::string& path,
                                                           const std::vector<std::string>& names, size_t expected_rank,
                                                           const std::vector<std::string>& forbidden);
  // For header checks: reads and validates the header once like open_inner, but keeps the
  // entries of those of `names` the header has; a name the header lacks is left out, so
  // tensor_meta gives nothing for it. The admission of implicit affine expert sidecars opens
  // one reader per file for all the names it must look up and reports an absent one by its
  // own text ("missing affine expert header" and the name); open_inner would refuse the file
  // at open with its "not found in header" text first.
  static zo::base::Result<SafetensorsRowReader> open_headers(const std::string& path,
                                                             const std::vector<std::string>& names,
                                                             size_t expected_rank);
  SafetensorsRowReader(SafetensorsRowReader&& other) noexcept;
  SafetensorsRowReader(const SafetensorsRowReader&) = delete;
  ~SafetensorsRowReader();

  std::optional<RowTensorMeta> tensor_meta(const std::string& name) const;
  // Rows in the order given (ids may repeat): shape [ids.size(), other dims...].
  zo::base::Result<MlxArray> gather_rows(const std::string& name, const std::vector<uint64_t>& ids) const;

  uint64_t file_len() const { return file_len_; }
  uint64_t bytes_read() const { return bytes_read_.load(); }
  uint64_t max_output_bytes = kDefaultMaxOutputBytes;

 private:
  SafetensorsRowReader() = default;
  static zo::base::Result<SafetensorsRowReader> open_selected(const std::string& path,
                                                              const std::vector<std::string>& names,
                                                              size_t expected_rank,
                                                              const std::vector<std::string>& forbidden,
                                                              bool present_only);
  std::unordered_map<std::string, RowTensorMeta> tensors_;
  uint64_t file_len_ = 0;
  mutable std::atomic<uint64_t> bytes_read_{0};
  int fd_ = -1;
};

// Fills buf from the file offset; retries interrupted reads; end of file is
// "failed to fill whole buffer".
zo::base::Status pread_exact(int fd, uint8_t* buf, uint64_t len, uint64_t offset);

}  // namespace mlx_sys::io_rows
