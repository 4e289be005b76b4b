// Paging a mixture-of-experts layer's expert stacks in from the pack's safetensors files.
//
// When the streaming decision yields a plan, the weight loader leaves the planned expert stacks
// on disk, builds one ExpertStackPager for the model and gives every streamed layer an
// ExpertLayerSource. A forward pass that reaches such a layer calls source.ensure(): the pager
// reads just that layer's tensors (weights and their ".scales"/".biases"/".bias" companions),
// builds the quantised stacks, evaluates them, and keeps the most recently used layers up to
// its layer budget.
//
//   auto pager = std::make_shared<ExpertStackPager>(dir, plan, /*layer_budget=*/1);
//   layer.expert_source = std::make_shared<ExpertLayerSource>(pager, il);
//   ZO_TRY(LayerExpertStack s, layer.expert_source->ensure());     // Paging error on failure
//
// Thread rules: any thread may call ensure_layer. The cache lock is held for the lookup and for
// the insertion only, never during file reads or evaluation; two threads missing the same layer
// both read it and the first to store it wins. A stack handed out stays valid after eviction
// (its arrays are shared).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/mutex.h"
#include "base/result.h"
#include "model/expert_stream/expert_quantization.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "model/weights/quantized_weight.h"

namespace zo::model {

class SelectedExpertRows;

// The most bytes one selected-rows request may read.
inline constexpr uint64_t kSelectedExpertByteBudget = 268435456;

// The four expert stacks of one layer ([E, rows, cols] each), any of them absent.
struct LayerExpertStack {
  std::optional<QuantizedWeight> gate_up;
  std::optional<QuantizedWeight> gate;
  std::optional<QuantizedWeight> up;
  std::optional<QuantizedWeight> down;

  // The slot of one projection kind.
  std::optional<QuantizedWeight>& slot(ExpertProj proj);
};

class ExpertStackPager {
 public:
  // REQUIRES: layer_budget >= 1; `plan` validated (every tensor has its parsed projection).
  // Without `bindings` every stack is affine; with them, each weight's mode is the bound one
  // (an unbound weight fails its layer) and MXFP4 pairs are checked before they are built.
  // With `fuse_split_stacks` (DeepSeek V4 packs) a layer's separate gate and up stacks are joined
  // into one evaluated packed gate_up stack as they are paged in, where the two can be joined.
  ExpertStackPager(std::filesystem::path model_dir, std::shared_ptr<const ExpertStreamManifest> plan,
                   std::size_t layer_budget, std::shared_ptr<const ExpertQuantizationBindings> bindings = nullptr,
                   bool fuse_split_stacks = false);

  // The layer's stacks, from the cache or from disk. Every error is ExpertStreamError::paging
  // ("expert stream paging failed: ..."); a failed call caches nothing.
  base::Result<LayerExpertStack, ExpertStreamError> ensure_layer(uint32_t layer);

  // The layer's selected-rows reader (selected_expert_rows.h), built on first use and kept for
  // the pager's lifetime (the layer budget does not apply). Errors are
  // ExpertStreamError::paging; a failed build stores nothing.
  base::Result<std::shared_ptr<const SelectedExpertRows>, ExpertStreamError> selected_reader(uint32_t layer);
  // The byte budget of the readers built from now on (kSelectedExpertByteBudget by default);
  // tests lower it to reach the over-budget paths with small packs.
  void set_selected_byte_budget(uint64_t bytes);

  // Layers whose selected-rows prefill exceeded the reader's byte budget and paged the whole
  // layer instead. The set only grows.
  void add_fallback_layer(uint32_t layer);
  std::set<uint32_t> fallback_layers() const;

  // The cached layers, least recently used first (tests).
  std::deque<uint32_t> cached_layers() const;
  // Layer loads from disk so far (tests).
  uint64_t disk_loads() const;
  std::size_t layer_budget() const { return budget_; }
  const ExpertStreamManifest& plan() const { return *plan_; }

 private:
  base::Result<LayerExpertStack, std::string> load_layer(uint32_t layer) const;

  const std::filesystem::path dir_;
  const std::shared_ptr<const ExpertStreamManifest> plan_;
  const std::size_t budget_;
  const std::shared_ptr<const ExpertQuantizationBindings> bindings_;
  const bool fuse_split_stacks_;
  mutable base::Mutex mu_;
  std::deque<uint32_t> recency_ ZO_GUARDED_BY(mu_);  // front = least recent
  std::map<uint32_t, LayerExpertStack> cache_ ZO_GUARDED_BY(mu_);
  uint64_t disk_loads_ ZO_GUARDED_BY(mu_) = 0;
  // Raised when an exception left while the queue and map were being changed; every later use
  // is fatal ("expert stream cache lock").
  mutable bool cache_poisoned_ ZO_GUARDED_BY(mu_) = false;
  // Held while a reader is built, so a layer's reader is never built twice.
  mutable base::Mutex readers_mu_;
  std::map<uint32_t, std::shared_ptr<const SelectedExpertRows>> readers_ ZO_GUARDED_BY(readers_mu_);
  uint64_t selected_budget_ ZO_GUARDED_BY(readers_mu_) = kSelectedExpertByteBudget;
  // Raised when an exception left while a reader was being built or stored; later calls fail
  // with "selected reader lock poisoned".
  mutable bool readers_poisoned_ ZO_GUARDED_BY(readers_mu_) = false;
  mutable base::Mutex fallback_mu_;
  std::set<uint32_t> fallback_ ZO_GUARDED_BY(fallback_mu_);
  // Raised when an exception left while the set was being changed; every later use is fatal.
  mutable bool fallback_poisoned_ ZO_GUARDED_BY(fallback_mu_) = false;
};

// The load event of a model whose experts stream through `pager` (under the weight loading's log
// target).
void log_expert_streaming_active(const ExpertStackPager& pager);

// A streamed layer's binding to the model's pager.
class ExpertLayerSource {
 public:
  ExpertLayerSource(std::shared_ptr<ExpertStackPager> pager, uint32_t layer)
      : pager_(std::move(pager)), layer_(layer) {}

  base::Result<LayerExpertStack, ExpertStreamError> ensure() const { return pager_->ensure_layer(layer_); }
  uint32_t layer() const { return layer_; }
  const std::shared_ptr<ExpertStackPager>& pager() const { return pager_; }

 private:
  std::shared_ptr<ExpertStackPager> pager_;
  uint32_t layer_;
};

}  // namespace zo::model
