// Client stop sequences: the limits checked when a request is built, and the three cutters
// (streamed deltas, a finished text, a finished engine response). Matching is on UTF-8 bytes,
// case-sensitive. Earliest-stop rule: the occurrence with the smallest offset wins; at equal
// offsets the longer stop, then the one listed first. The stop itself is never part of the output.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/openai/api_error.h"
#include "server/openai/engine_request.h"

namespace zo::server::openai {

inline constexpr size_t kMaxClientStops = 4;
inline constexpr size_t kMaxClientStopBytes = 256;

// At most 4 entries, each 1..256 bytes; the first offending entry is reported (400,
// "invalid_request").
base::Result<void, ApiError> validate_client_stop_sequences(std::span<const std::string> stops);

// Cuts `text` at the earliest stop; returns whether one matched.
bool truncate_at_stop(std::string& text, std::span<const std::string> stops);

// Cuts `response.output_text` at the earliest stop and sets its finish reason to stop; returns the
// matched stop. Token lists and counts are left as they are.
std::optional<std::string> apply_client_stops_to_generate_response(GenerateResponse& response,
                                                                   std::span<const std::string> stops);

// Cuts a stream of deltas at the first stop, holding back a tail that may still become one (at
// most the longest stop minus one byte). One per stream; not thread-safe.
class StopSequenceScanner {
 public:
  explicit StopSequenceScanner(std::vector<std::string> stops) : stops_(std::move(stops)) {}

  struct Push {
    std::string text;  // may be sent now (possibly empty)
    bool stopped = false;
  };
  Push push(std::string_view delta);

  bool stopped() const { return stopped_; }
  // Text received but not sent: the held-back tail, or the stop and what followed it.
  const std::string& pending() const { return pending_; }
  std::string take_pending() { return std::exchange(pending_, {}); }

 private:
  std::vector<std::string> stops_;
  std::string pending_;
  bool stopped_ = false;
};

}  // namespace zo::server::openai
