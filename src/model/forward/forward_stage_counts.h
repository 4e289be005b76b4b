// Build-side counters of a forward, for the direct decode pipeline's stage profile.
#pragma once

#include <cstdint>

namespace zo::model::forward {

// What the direct decode pipeline's stage profile measures of building one forward's graph:
// the decoder-layer loop and the head (final norm and LM head) in microseconds, and the array
// operations the layers added, by layer kind, with the number of layers of each kind.
struct ForwardStageCounts {
  uint64_t layer_loop_us = 0;
  uint64_t head_us = 0;
  uint64_t linear_attention_ops = 0;
  uint64_t linear_attention_layers = 0;
  uint64_t full_attention_ops = 0;
  uint64_t full_attention_layers = 0;
};

// While alive, the standard-road forwards of the calling thread add their stage counts to
// `counts` (scopes nest; the innermost one counts).
class ForwardStageScope {
 public:
  explicit ForwardStageScope(ForwardStageCounts* counts);
  ~ForwardStageScope();
  ForwardStageScope(const ForwardStageScope&) = delete;
  ForwardStageScope& operator=(const ForwardStageScope&) = delete;

 private:
  ForwardStageCounts* previous_;
};

// While alive, a one-token forward_ids_and_logits_mode on the calling thread builds a step of
// the direct decode pipeline under the decode profile: it evaluates its per-layer inputs (when
// the model has them) and times them as decode stage 0, times its final norm and LM head as
// decode stage 14, and counts one decode step of the model's layers. Set by the pipeline only
// while ZO_MLX_DECODE_PROFILE is on. Scopes nest; the innermost one counts.
class PipelineDecodeProfileScope {
 public:
  PipelineDecodeProfileScope();
  ~PipelineDecodeProfileScope();
  PipelineDecodeProfileScope(const PipelineDecodeProfileScope&) = delete;
  PipelineDecodeProfileScope& operator=(const PipelineDecodeProfileScope&) = delete;

 private:
  bool previous_;
};

}  // namespace zo::model::forward
