// The telemetry one executed item reports and the step sums it is merged into.
//
// Item execution fills an ItemTelemetry in the request state while the item's roads run and
// copies it into the item's result; the step dispatcher merges every result into a
// StepTelemetry (counters add with saturation, peaks keep the maximum, a few keys keep the last
// value or the minimum) and publishes it as route decisions (step_telemetry.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <memory>

#include "model/execution/family_request_state.h"
#include "model/kv/kv_cache.h"
#include "model/prefix_cache/prefix_cache_telemetry.h"
#include "model/speculation/mtp_telemetry.h"

namespace zo::model {

// Step-core counters, in publication order. Values are kept in 64 bits and published clamped
// to 32 bits, which equals a saturating 32-bit sum.
enum class CoreKey : std::size_t {
  PrefillSteps,
  PrefillWallUs,
  PrefillForwardWallUs,
  PrefillPrefixCacheWallUs,
  PrefillGenerationStateWallUs,
  PrefillChunkSelected,
  PrefillChunkMode,
  DecodeSteps,
  DecodeWallUs,
  DirectBootstrapSteps,
  DirectBootstrapWallUs,
  DirectPipelineSteps,
  DirectPipelineWallUs,
  DirectPipelineForwardWallUs,
  DirectPipelineForwardLayerLoopWallUs,
  DirectPipelineForwardHeadWallUs,
  DirectPipelineArgmaxWallUs,
  DirectPipelineAsyncEvalWallUs,
  DirectPipelineNextCompleteWallUs,
  DirectPipelinePendingEvalWallUs,
  DirectPipelinePendingReadWallUs,
  DirectPipelineOpCount,
  DirectPipelineLinearAttentionLayerOps,
  DirectPipelineLinearAttentionLayerCount,
  DirectPipelineFullAttentionLayerOps,
  DirectPipelineFullAttentionLayerCount,
  SingleDecodeSteps,
  SingleDecodeWallUs,
  NgramDecodeSteps,
  NgramDecodeWallUs,
  BonusTokens,
  ProductionDecodeEvals,
  PrefillEvalBarriers,
  PrefillDrainAsyncEvals,
  PrefillCacheOnlyContinuations,
  DiffusionBlocks,
  DiffusionDenoiseSteps,
  DiffusionConvergedBlocks,
  DiffusionDenoiseWallUs,
  DiffusionCommitWallUs,
  DiffusionBlockWallUs,
  DiffusionConvergedStrict,
  DiffusionConvergedAcceptance,
  DiffusionConvergedPlateau,
  DiffusionMinEntropyBp,
  DiffusionMinAcceptanceRateBp,
  DiffusionCommitSkipped,
  DiffusionFullPipelineUsed,
  DiffusionKvBufferUsed,
  Count
};
inline constexpr std::size_t kCoreKeyCount = static_cast<std::size_t>(CoreKey::Count);
extern const std::array<std::string_view, kCoreKeyCount> kCoreKeyNames;

// N-gram counters, in publication order.
enum class NgramKey : std::size_t {
  DraftAttempts,
  DraftTokens,
  AcceptedTokens,
  RejectedTokens,
  FullAccepts,
  PartialRejects,
  CompleteMisses,
  NoDraftSteps,
  CooldownSteps,
  CooldownEvents,
  CooldownStepsScheduled,
  RequestDisableEvents,
  RequestDisabledSteps,
  FallbackNoCandidateSteps,
  FallbackConfidenceFilteredSteps,
  FallbackShortOutputSteps,
  FallbackLinearNoDraftSteps,
  PolicyVariant,
  AdaptiveDraftLenSteps,
  AdaptiveDraftLenTotal,
  PromptClassCode,
  ThinkGatedSteps,
  AcceptAtDepth0,
  AcceptAtDepth1,
  AcceptAtDepth2,
  AcceptAtDepth3,
  AcceptAtDepth4,
  AcceptAtDepth5,
  AcceptAtDepth6,
  AcceptAtDepth7,
  Count
};
inline constexpr std::size_t kNgramKeyCount = static_cast<std::size_t>(NgramKey::Count);
extern const std::array<std::string_view, kNgramKeyCount> kNgramKeyNames;

struct ItemTelemetry {
  std::array<std::uint64_t, kCoreKeyCount> core{};
  std::array<std::uint64_t, kNgramKeyCount> ngram{};
  MlxPrefixCacheTelemetry prefix_cache;
  KvCacheUsage kv_usage;
  bool has_kv_usage = false;
  MtpTelemetry mtp;  // the request's MTP counters after the step (has_mtp)
  bool has_mtp = false;
  // The request's counters of its family's own road after the step (null: none).
  std::shared_ptr<const FamilyItemCounters> family_counters;
  DrafterCounters drafter;  // the request's attached drafter counters after the step
  // The Gemma 4 unified media of a prefill item that carries them (else zeros): present (1),
  // images, audios, videos, images + videos, multimodal prefix reuse off (1), MTP prefill warm-up
  // skipped.
  std::array<std::uint32_t, 7> unified_media{};

  std::uint64_t& at(CoreKey k) { return core[static_cast<std::size_t>(k)]; }
  std::uint64_t at(CoreKey k) const { return core[static_cast<std::size_t>(k)]; }
  std::uint64_t& at(NgramKey k) { return ngram[static_cast<std::size_t>(k)]; }
  std::uint64_t at(NgramKey k) const { return ngram[static_cast<std::size_t>(k)]; }
  // Saturating add into a 32-bit counter.
  void add(CoreKey k, std::uint64_t v);
  void add(NgramKey k, std::uint64_t v);
};

// Microseconds between two steady-clock points, 0 when the end precedes the start, clamped to
// 32 bits.
std::uint32_t elapsed_us(std::uint64_t start_ns, std::uint64_t end_ns);
std::uint64_t monotonic_ns();

}  // namespace zo::model
