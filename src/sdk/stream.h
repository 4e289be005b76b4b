// The caller-owned state of a generation stream: a native stream steps the engine; a delegated
// stream reads a llama.cpp or mlx-lm server's event stream. The events are in stream_events.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/delegated_stream_state.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/stream_events.h"

namespace zo::sdk {

// Where a native stream is: its request event not yet returned, stepping the engine, or its
// response delivered (the stream is over).
enum class NativeStreamPhase : std::uint8_t { RequestEventDue, Stepping, Delivered };

struct NativeGenerateStreamState {
  std::optional<std::uint64_t> ttft_step;
  RuntimeReport runtime;
  SessionRequestReport report;
  std::uint64_t request_id = 0;
  std::uint64_t emitted = 0;
  std::uint64_t max_steps = 0;
  std::uint64_t steps = 0;
  NativeStreamPhase phase = NativeStreamPhase::RequestEventDue;
};

using GenerateStreamState =
    std::variant<NativeGenerateStreamState, LlamaCppGenerateStreamState, MlxLmGenerateStreamState>;

}  // namespace zo::sdk
