// Test readers of owned streams.
#pragma once

#include <optional>
#include <stdexcept>

#include "server/state/owned_stream.h"

namespace zo::server::state::testing {

// A reader that gives a request event, then either throws "the reader broke" (`crash`) or ends
// without a final response: the two ways a stream's reading task goes wrong.
inline OwnedStreamReader reader_that_breaks_after_one_event(bool crash) {
  return [n = 0, crash]() mutable -> std::optional<generation::StreamItem> {
    if (n++ == 0) return generation::StreamItem{sdk::GenerateStreamEvent{sdk::GenerateStreamRequestEvent{}}};
    if (crash) throw std::runtime_error("the reader broke");
    return std::nullopt;
  };
}

}  // namespace zo::server::state::testing
