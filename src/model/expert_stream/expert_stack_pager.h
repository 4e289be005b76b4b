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

#include "base/mutex.h"
#include "base/result.h"
#include "model/expert_stream/expert_quantization.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "model/weights/quantized_weight.h"

namespace zo::model {

// The four expert stacks of one layer ([E, rows, cols] each), any of them absent.
struct LayerExpertStack {
  std::optional<QuantizedWeight> gate_up;
  std::optional<QuantizedWeight> gate;
  std::optional<QuantizedWeight> up;
  std::optional<QuantizedWeight> down;
};

class ExpertStackPager {
 public:
  // REQUIRES: layer_budget >= 1; `plan` validated (every tensor has its parsed projection).
  // Without `bindings` every stack is affine; with them, each weight's mode is the bound one
  // (an unbound weight fails its layer) and MXFP4 pairs are checked before they are built.
  ExpertStackPager(std::filesystem::path model_dir, std::shared_ptr<const ExpertStreamManifest> plan,
                   std::size_t layer_budget, std::shared_ptr<const ExpertQuantizationBindings> bindings = nullptr);

  // The layer's stacks, from the cache or from disk. Every error is ExpertStreamError::paging
  // ("expert stream paging failed: ..."); a failed call caches nothing.
  base::Result<LayerExpertStack, ExpertStreamError> ensure_layer(uint32_t layer);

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
  mutable base::Mutex mu_;
  std::deque<uint32_t> recency_ ZO_GUARDED_BY(mu_);  // front = least recent
  std::map<uint32_t, LayerExpertStack> cache_ ZO_GUARDED_BY(mu_);
  uint64_t disk_loads_ ZO_GUARDED_BY(mu_) = 0;
};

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
