// Reading only the routed experts' rows of a streamed mixture-of-experts layer.
//
// A one-sequence decode step routes each token to a few experts, so paging the whole layer
// stack reads far more than the step needs. SelectedExpertRows reads, for a list of expert
// indices, just those experts' rows of every streamed projection of the layer (the packed
// weight, its scales and, for affine stacks, its biases) with positioned reads, and returns
// stacks that hold those experts in the order of the list. The pager builds one reader per
// layer on first use (ExpertStackPager::selected_reader) and keeps it, files open and headers
// parsed, for its own lifetime.
//
//   ZO_TRY(auto reader, pager.selected_reader(layer));                // shared, built once
//   ZO_TRY(uint64_t bytes, reader->requested_payload_bytes(ids.size()));
//   if (bytes > reader->byte_budget()) ...                            // refuse or page the layer
//   ZO_TRY(LayerExpertStack rows, reader->gather_validated(ids, bytes));  // row k = expert ids[k]
//
// Thread rules: a built reader is immutable; gathers use positioned reads and may run on several
// threads at once. The read counters (selected_read_stats) are per thread: the runner resets
// them when a step starts and reports them when it ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mlx_sys/io_rows.h"
#include "model/expert_stream/expert_quantization.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/expert_stream_manifest.h"

namespace zo::model {

class SelectedExpertRows {
 public:
  // Validates the layer's plan entries against the bindings and the files' headers and opens
  // one row reader per file. Errors are plain texts ("selected experts: ..." or the file
  // reader's own); the pager turns them into ExpertStreamError::paging.
  static base::Result<SelectedExpertRows, std::string> open(const std::filesystem::path& model_dir,
                                                            const ExpertStreamManifest& plan,
                                                            const ExpertQuantizationBindings* bindings, uint32_t layer);

  // n x the per-expert payload; "selected experts: output byte count overflow" when it does
  // not fit in 64 bits.
  base::Result<uint64_t, std::string> requested_payload_bytes(uint64_t n) const;

  // The rows of the listed experts (distinct, each below expert_count()) of every streamed
  // projection, row k holding expert ids[k]; slots the layer does not stream stay empty. On
  // success adds one gather and `payload` bytes to this thread's read counters; a failure
  // leaves them unchanged.
  base::Result<LayerExpertStack, std::string> gather_validated(const std::vector<uint64_t>& ids,
                                                               uint64_t payload) const;

  uint32_t expert_count() const { return expert_count_; }
  // The bytes one expert costs over all projections (weight, scales and biases rows).
  uint64_t per_expert_payload_bytes() const { return per_expert_bytes_; }
  uint64_t byte_budget() const { return byte_budget_; }
  // Bytes read from the layer's files so far, over every thread (tests and benchmarks).
  uint64_t bytes_read() const;

 private:
  struct TensorRows {
    std::string name;
    mlx_sys::io_rows::RowTensorMeta meta;
    std::size_t reader = 0;
  };
  struct ProjectionRows {
    TensorRows weight;
    TensorRows scales;
    std::optional<TensorRows> biases;  // affine only
    mlx_sys::QuantMode mode = mlx_sys::QuantMode::Affine;
    ExpertProj projection = ExpertProj::Down;
    uint32_t bits = 0;
    uint32_t group_size = 0;
  };

  friend class ExpertStackPager;  // sets the byte budget of the readers it builds
  SelectedExpertRows() = default;

  std::vector<ProjectionRows> projections_;
  std::vector<std::unique_ptr<mlx_sys::io_rows::SafetensorsRowReader>> readers_;
  uint64_t per_expert_bytes_ = 0;
  uint64_t byte_budget_ = kSelectedExpertByteBudget;
  uint32_t expert_count_ = 0;
};

// This thread's selected-rows reads: successful gathers and the payload bytes they read.
struct SelectedReadStats {
  uint64_t gathers = 0;
  uint64_t bytes = 0;
};
void reset_selected_read_stats();
// Returns the counters and resets them.
SelectedReadStats take_selected_read_stats();

}  // namespace zo::model
