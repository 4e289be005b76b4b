/*
 * Loads the expert weights of one layer at a time from the pack's files and keeps the most
 * recently used layers in memory, up to a budget. ensure_layer answers from the cache or calls
 * load_layer, which collects the layer's plan entries, reads their tensors, checks them and fills
 * one slot per projection. selected_reader is a separate road: it opens one row reader per layer
 * and keeps it, outside the layer budget. The layer cache, the readers and the fallback set each
 * have their own mutex, so work on one does not wait for another.
 */
#include "model/expert_stream/expert_stack_pager.h"

#include <algorithm>
#include <set>

#include "base/check.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "mlx_sys/io.h"
#include "mlx_sys/stream.h"
#include "model/expert_stream/selected_expert_rows.h"
#include "model/weights/projection_fusion.h"
#include "model/weights/weight_files.h"

namespace zo::model {
namespace {

// The name without the first matching suffix of ".weight", ".scales", ".biases", ".bias".
std::string stack_base(std::string_view name) {
  for (std::string_view suffix : {".weight", ".scales", ".biases", ".bias"}) {
    if (name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::string(name);
}

}  // namespace

// Returns a reference to the member, so load_layer can store a finished weight straight into the
// stack by its projection.
std::optional<QuantizedWeight>& LayerExpertStack::slot(ExpertProj proj) {
  switch (proj) {
    case ExpertProj::GateUp: return gate_up;
    case ExpertProj::Gate: return gate;
    case ExpertProj::Up: return up;
    case ExpertProj::Down: return down;
  }
  return down;
}

// A budget of 0 is raised to 1, so the eviction loop in ensure_layer cannot drop the layer it has
// just added.
ExpertStackPager::ExpertStackPager(std::filesystem::path model_dir, std::shared_ptr<const ExpertStreamManifest> plan,
                                   std::size_t layer_budget, std::shared_ptr<const ExpertQuantizationBindings> bindings,
                                   bool fuse_split_stacks)
    : dir_(std::move(model_dir)),
      plan_(std::move(plan)),
      budget_(std::max<std::size_t>(layer_budget, 1)),
      bindings_(std::move(bindings)),
      fuse_split_stacks_(fuse_split_stacks) {}

// The copy is ordered from least to most recently used, so its front is the next layer to be
// evicted.
std::deque<uint32_t> ExpertStackPager::cached_layers() const {
  base::PoisoningMutexLock lock(mu_, &cache_poisoned_);
  if (cache_poisoned_) ZO_FATAL_TEXT("expert stream cache lock");
  return recency_;
}

uint64_t ExpertStackPager::disk_loads() const {
  base::PoisoningMutexLock lock(mu_, &cache_poisoned_);
  if (cache_poisoned_) ZO_FATAL_TEXT("expert stream cache lock");
  return disk_loads_;
}

// cache_ and recency_ change together under mu_: every cached layer stands in recency_ exactly
// once. With budget 2 and recency [0, 1], a hit on 0 gives [1, 0]; loading 2 then gives [1, 0, 2]
// and evicts 1, leaving [0, 2].
base::Result<LayerExpertStack, ExpertStreamError> ExpertStackPager::ensure_layer(uint32_t layer) {
  // Call only for a layer found in cache_: erasing the end iterator of an absent one would be
  // undefined behaviour.
  auto touch = [&]() ZO_REQUIRES(mu_) {
    recency_.erase(std::find(recency_.begin(), recency_.end(), layer));
    recency_.push_back(layer);
  };
  {
    base::PoisoningMutexLock lock(mu_, &cache_poisoned_);
    if (cache_poisoned_) ZO_FATAL_TEXT("expert stream cache lock");
    if (auto it = cache_.find(layer); it != cache_.end()) {
      touch();
      return it->second;
    }
  }
  // The mutex is not held during the load, so hits on other layers go on meanwhile. The price is
  // that two threads may load the same layer at once. A failed load returns here with the cache
  // and the counter unchanged.
  ZO_TRY_WITH(auto loaded, load_layer(layer), ExpertStreamError::paging);
  base::PoisoningMutexLock lock(mu_, &cache_poisoned_);
  if (cache_poisoned_) ZO_FATAL_TEXT("expert stream cache lock");
  // Counts finished loads, including one whose result is dropped below because the layer is
  // already cached.
  ++disk_loads_;
  if (auto it = cache_.find(layer); it != cache_.end()) {  // another thread stored it meanwhile
    touch();
    return it->second;
  }
  cache_.emplace(layer, loaded);
  recency_.push_back(layer);
  // Eviction removes the cache's entry only; stacks returned earlier are the callers' own copies.
  while (recency_.size() > budget_) {
    cache_.erase(recency_.front());
    recency_.pop_front();
  }
  return loaded;
}

base::Result<std::shared_ptr<const SelectedExpertRows>, ExpertStreamError> ExpertStackPager::selected_reader(
    uint32_t layer) {
  // The lock is held while the reader is opened, so a layer gets a single shared reader, and
  // callers for other layers wait too. A failed open stores nothing, so the next call tries again.
  base::PoisoningMutexLock lock(readers_mu_, &readers_poisoned_);
  if (readers_poisoned_) return base::err(ExpertStreamError::paging("selected reader lock poisoned"));
  if (auto it = readers_.find(layer); it != readers_.end()) return it->second;
  ZO_TRY_WITH(auto opened, SelectedExpertRows::open(dir_, *plan_, bindings_.get(), layer), ExpertStreamError::paging);
  opened.byte_budget_ = selected_budget_;
  auto reader = std::make_shared<const SelectedExpertRows>(std::move(opened));
  readers_.emplace(layer, reader);
  return reader;
}

// The budget is handed to a reader when it is opened; this call does not touch readers already in
// readers_, so set it before the first selected_reader call for a layer.
void ExpertStackPager::set_selected_byte_budget(uint64_t bytes) {
  base::PoisoningMutexLock lock(readers_mu_, &readers_poisoned_);
  selected_budget_ = bytes;
}

// Adding a layer twice has no further effect, as the set keeps one of each.
void ExpertStackPager::add_fallback_layer(uint32_t layer) {
  base::PoisoningMutexLock lock(fallback_mu_, &fallback_poisoned_);
  if (fallback_poisoned_) ZO_FATAL_TEXT("expert stream fallback lock");
  fallback_.insert(layer);
}

std::set<uint32_t> ExpertStackPager::fallback_layers() const {
  base::PoisoningMutexLock lock(fallback_mu_, &fallback_poisoned_);
  if (fallback_poisoned_) ZO_FATAL_TEXT("expert stream fallback lock");
  return fallback_;
}

base::Result<LayerExpertStack, std::string> ExpertStackPager::load_layer(uint32_t layer) const {
  std::vector<const ExpertStreamTensor*> entries;
  for (const ExpertStreamTensor& t : plan_->tensors) {
    if (t.layer == layer) entries.push_back(&t);
  }
  if (entries.empty()) return base::err("manifest has no streamed tensors for layer " + std::to_string(layer));

  // The names wanted from each file (paths compare component by component).
  std::map<std::filesystem::path, std::set<std::string>> by_file;
  for (const ExpertStreamTensor* t : entries) {
    // An entry "x.weight" or "x.scales" has the base "x", so x.scales, x.biases and x.bias are
    // also asked for in that entry's file, even if the plan does not list them. A companion in a
    // different file is found when the plan lists it there.
    const std::string base = stack_base(t->name);
    auto& names = by_file[std::filesystem::path(t->file)];
    names.insert(t->name);
    for (const char* suffix : {".scales", ".biases", ".bias"}) names.insert(base + suffix);
  }
  mlx_sys::io::TensorMap tensors;
  for (const auto& [file, names] : by_file) {
    // A NUL byte cannot be part of a file name; the safetensors loader would refuse the path as
    // a fatal error rather than as a failure of this layer.
    if (file.string().find('\0') != std::string::npos) {
      return base::err("file " + base::debug_quote(file.string()) + " of layer " + std::to_string(layer) +
                       " contains a NUL byte");
    }
    ZO_TRY(auto got, mlx_sys::io::load_safetensors_mmap_filtered((dir_ / file).string(),
                                                                 mlx_sys::io::SafetensorsFilter::Only, names));
    for (auto& [name, array] : got) {
      // The first copy of a name would otherwise win silently, and which one that is would depend
      // on the path order of by_file.
      if (!tensors.emplace(name, std::move(array)).second) {
        return base::err("tensor " + name + " appears in multiple files for layer " + std::to_string(layer));
      }
    }
  }
  // MXFP4 pairs: the weight and its scales present, no biases, shapes and types that fit.
  for (const ExpertStreamTensor* t : entries) {
    // Companions are checked and stored along with their weight, not as stacks of their own.
    if (is_quantization_companion(t->name)) continue;
    ZO_TRY(const mlx_sys::QuantMode mode, quantization::mode_for(bindings_.get(), t->name));
    if (mode != mlx_sys::QuantMode::Mxfp4) continue;
    const std::string base = t->name.ends_with(".weight") ? t->name.substr(0, t->name.size() - 7) : t->name;
    auto w = tensors.find(t->name);
    if (w == tensors.end()) return base::err("missing MXFP4 weight " + t->name);
    auto sc = tensors.find(base + ".scales");
    if (sc == tensors.end()) return base::err("missing MXFP4 scales for " + t->name);
    if (tensors.count(base + ".biases") != 0 || tensors.count(base + ".bias") != 0) {
      return base::err(std::string("MXFP4 expert bias is unsupported"));
    }
    if (auto bad = quantization::validate_mxfp4_pair(w->second.shape(), w->second.dtype(), sc->second.shape(),
                                                     sc->second.dtype(), t->num_experts)) {
      return base::err(std::move(*bad));
    }
  }

  std::vector<const MlxArray*> all;
  for (const auto& [name, array] : tensors) all.push_back(&array);
  // MLX arrays are lazy, so evaluating them together here turns a read failure into an error of
  // this layer instead of one at first use. The pair checks above need only shapes and types and
  // so run before it.
  ZO_RETURN_IF_ERROR(mlx_sys::try_eval(all));

  LayerExpertStack stack;
  // Stays false when the layer's entries are all companions, which the loop skips; the check after
  // it then reports an error instead of returning an empty stack.
  bool any = false;
  for (const ExpertStreamTensor* t : entries) {
    if (is_quantization_companion(t->name)) continue;
    if (!t->parsed_proj) {
      return base::err("tensor " + t->name + " lost its parsed proj; manifest must be validated before paging");
    }
    auto w = tensors.find(t->name);
    if (w == tensors.end()) return base::err("tensor " + t->name + " missing from shard " + t->file);
    const std::string base = t->name.ends_with(".weight") ? t->name.substr(0, t->name.size() - 7) : t->name;
    // An absent companion gives an empty optional, not an error; only MXFP4 scales are required,
    // and the pair check has already seen to those.
    auto companion = [&](const char* suffix) -> std::optional<MlxArray> {
      auto it = tensors.find(base + suffix);
      if (it == tensors.end()) return std::nullopt;
      return it->second;
    };
    std::optional<MlxArray> scales = companion(".scales");
    ZO_TRY(const mlx_sys::QuantMode mode, quantization::mode_for(bindings_.get(), t->name));
    const bool mxfp4 = mode == mlx_sys::QuantMode::Mxfp4;
    // Without a bindings table every stack counts as affine, so an MXFP4 pack opened that way
    // stops here rather than being labelled affine.
    if (!mxfp4 && scales && scales->dtype() == mlx_sys::MlxDtype::Uint8) {
      return base::err(
          "tensor " + t->name +
          ": u8 scales on an affine-bound pager look like MXFP4; bind quantization modes explicitly for this pack");
    }
    // 2147483647 is the largest int32_t; this bound and the one on bits keep the casts below from
    // changing the value.
    if (t->group_size > 2147483647u) {
      return base::err("tensor " + t->name + ": group_size " + std::to_string(t->group_size) + " out of range");
    }
    if (t->bits > 2147483647u)
      return base::err("tensor " + t->name + ": bits " + std::to_string(t->bits) + " out of range");
    QuantizedWeight q;
    q.weight = w->second;
    q.scales = std::move(scales);
    q.biases = companion(".biases");
    q.bias = companion(".bias");
    q.mode = mxfp4 ? "mxfp4" : "affine";
    q.group_size = static_cast<int32_t>(t->group_size);
    q.bits = static_cast<int32_t>(t->bits);
    stack.slot(*t->parsed_proj) = std::move(q);
    any = true;
  }
  if (!any) return base::err("no expert tensors were paged for layer " + std::to_string(layer));
  if (fuse_split_stacks_) {
    // The three gate and up slots are moved out and written back from the result, so the stack
    // must not be read in between. The down slot takes no part.
    ZO_TRY(ExpertGateUp fused,
           try_fuse_paged_split_moe_experts({std::move(stack.gate_up), std::move(stack.gate), std::move(stack.up)}));
    stack.gate_up = std::move(fused.gate_up);
    stack.gate = std::move(fused.gate);
    stack.up = std::move(fused.up);
  }
  return stack;
}

void log_expert_streaming_active(const ExpertStackPager& pager) {
  // A layer usually has several tensors in the plan, so the set counts distinct layers: 4 layers
  // of 3 tensors each are logged as layers=4, not 12.
  std::set<uint32_t> layers;
  for (const ExpertStreamTensor& t : pager.plan().tensors) layers.insert(t.layer);
  ZO_INFO(kWeightsLogTarget,
          "expert streaming active: layer-stack paging replaces resident expert loads target=vi_vazare_rur layers={} "
          "budget={} required={}",
          layers.size(), pager.layer_budget(), pager.plan().required);
}

}  // namespace zo::model
