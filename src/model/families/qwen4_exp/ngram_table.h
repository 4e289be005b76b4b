// One Deraz Ariz layer's n-gram embedding table: a very tall matrix (one row per hashed n-gram
// bucket), stored as one tensor or as numbered shards, dense (f16/bf16/f32) or affine-quantised
// (u32 words with ".scales" and ".biases" beside them). Opening reads and checks only safetensors
// headers and keeps one row reader per file; rows are read on demand by the trunk.
//
//   ZO_TRY(NgramTable t, NgramTable::open_inner(root, manifest.tensors, layer, shards, width));
//
// Opened on the loading thread; read-only afterwards. (Unrelated to the prompt-lookup n-gram
// table of speculative decoding, hence its own namespace.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/manifest/tensor_spec.h"
#include "mlx_sys/io_rows.h"

namespace zo::model::ngram_table {

// The table's error is its message text, beginning "ngram table: ".
using NgramTableError = std::string;

struct Shard {
  std::string weight_name;
  std::filesystem::path weight_file;
  mlx_sys::io_rows::RowTensorMeta weight_meta;
  bool affine = false;
  std::string scales_name;
  std::filesystem::path scales_file;
  std::string biases_name;
  std::filesystem::path biases_file;
  int32_t bits = 0;
  int32_t group_size = 0;
  uint64_t first_row = 0;
  uint64_t rows = 0;
};

class NgramTable {
 public:
  // Errors are texts beginning "ngram table: ".
  static base::Result<NgramTable, NgramTableError> open_inner(const std::filesystem::path& root,
                                                              std::span<const core::NativeTensorSpec> specs,
                                                              uint32_t layer, uint64_t expected_shards,
                                                              uint64_t embedding_width);

  const std::vector<Shard>& shards() const { return shards_; }
  uint64_t total_rows() const { return total_rows_; }
  uint32_t embedding_width() const { return width_; }
  // The reader of a file named by a shard.
  const mlx_sys::io_rows::SafetensorsRowReader* reader(const std::filesystem::path& file) const;

  // Rows `ids` of the table (repeats allowed) as float32 [ids, width], read by positioned reads
  // shard by shard and dequantised when affine. At most kGatherBudgetBytes of staged and output
  // bytes per call. Errors are texts beginning "ngram table: ".
  base::Result<mlx_sys::MlxArray, NgramTableError> gather_inner(const std::vector<uint64_t>& ids) const;
  // The shard holding global row `row`, or none when it is out of bounds.
  std::optional<size_t> shard_for_row(uint64_t row) const;
  // Rows `local` (shard-local ids) of one shard as float32 [ids, width]: the weight's rows, or
  // for an affine shard the weight's, scales' and biases' rows dequantised. Not evaluated.
  base::Result<mlx_sys::MlxArray, NgramTableError> gather_shard_block(const Shard& shard,
                                                                      const std::vector<uint64_t>& local) const;

  static constexpr uint64_t kGatherBudgetBytes = 268435456;

 private:
  std::vector<Shard> shards_;
  std::map<std::filesystem::path, std::shared_ptr<mlx_sys::io_rows::SafetensorsRowReader>> readers_;
  uint64_t total_rows_ = 0;
  uint32_t width_ = 0;
};

}  // namespace zo::model::ngram_table
