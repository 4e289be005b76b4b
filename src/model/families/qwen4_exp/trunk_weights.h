// The assembled weights of a Deraz Ariz (qwen4_exp) trunk, as the weight loader hands them to
// the model: the embedding and LM head, the final stream mixer, one record per layer, the
// draft verification schedule and the expert pager when experts stream from disk.
// Immutable after loading; shared read-only by the runner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model/families/qwen4_exp/ngram_table.h"
#include "model/families/qwen4_exp/trunk_types.h"

namespace zo::model {

class ExpertStackPager;

// How the family's draft tokens may be verified against the trunk, or why they may not.
enum class TargetScheduleKind : uint8_t { Canonical, Batched, Block };
struct TargetSchedule {
  std::optional<TargetScheduleKind> kind;  // none: unavailable
  std::string unavailable_reason;

  static TargetSchedule of(TargetScheduleKind k) { return {k, {}}; }
  static TargetSchedule unavailable(std::string reason) { return {std::nullopt, std::move(reason)}; }
  bool available() const { return kind.has_value(); }
  // The route-decision code: 1 canonical, 2 batched, 3 block, 0 unavailable.
  uint8_t route_code() const { return kind ? static_cast<uint8_t>(*kind) + 1 : 0; }
};

// One layer's per-layer embedding: the operator, its n-gram table and hashing layout.
struct Qwen4ExpPleBundle {
  Qwen4ExpPle ple;
  std::shared_ptr<const ngram_table::NgramTable> table;
  NgramLayout layout;
  uint32_t embed_dim = 0;
};

// The mixer of a layer: sparse attention with its indexer, or a gated-delta layer.
using Qwen4ExpAttentionBranch = std::variant<Qwen4ExpAttention, Qwen4ExpGdn>;

struct Qwen4ExpLayerWeights {
  Qwen4ExpGatedResidual attn_hc;
  Qwen4ExpGatedResidual mlp_hc;
  Qwen4ExpAttentionBranch mixer;
  Qwen4ExpMoe moe;
  std::optional<Qwen4ExpPleBundle> ple;
};

struct Qwen4ExpStreamGeometry {
  int32_t streams = 0;
  int32_t hidden = 0;
  int32_t width = 0;
};

struct Qwen4ExpWeights {
  QuantizedWeight embedding;
  QuantizedWeight lm_head;  // shares the embedding's arrays when tied without a head tensor
  Qwen4ExpGatedResidual hc_mixer;
  std::vector<Qwen4ExpLayerWeights> layers;
  TargetSchedule target_schedule;
  std::shared_ptr<ExpertStackPager> expert_pager;  // set when experts stream from disk
  Qwen4ExpStreamGeometry stream_geometry;
  // Unique to this loaded model; a request state records the id of the model it belongs to.
  uint64_t binding_id = 0;
};

struct ModelWeights;

// With the Deraz Ariz trunk and MTP head loaded: the trunk's verifier schedule, 1 canonical,
// 2 batched, 3 block, 0 unset. None (the key is not published) for every other model.
std::optional<std::uint32_t> flash_next_verifier_schedule_code(const ModelWeights& weights);

}  // namespace zo::model
