/*
 * Finds client stop strings in generated text and cuts the text before the first one. Finished
 * text is searched in one go, while StopSequenceScanner works on pieces: it keeps unsent text in
 * pending_ and releases only what can no longer become part of a stop. Both rely on earliest_stop
 * to pick the match.
 */
#include "server/openai/client_stops.h"

namespace zo::server::openai {
namespace {

struct StopMatch {
  size_t offset;
  size_t length;
};

std::optional<StopMatch> earliest_stop(std::string_view text, std::span<const std::string> stops) {
  std::optional<StopMatch> best;
  for (const std::string& stop : stops) {
    // An empty stop would match at offset 0 and cut everything.
    if (stop.empty()) continue;
    size_t at = text.find(stop);
    if (at == std::string_view::npos) continue;
    // On equal offsets the longer stop wins: "a" and "ab" on "xab" give offset 1 and length 2.
    if (!best || at < best->offset || (at == best->offset && stop.size() > best->length)) {
      best = StopMatch{at, stop.size()};
    }
  }
  return best;
}

}  // namespace

base::Result<void, ApiError> validate_client_stop_sequences(std::span<const std::string> stops) {
  if (stops.size() > kMaxClientStops) {
    return base::err(invalid_request("stop accepts at most " + std::to_string(kMaxClientStops) +
                                     " sequences (received " + std::to_string(stops.size()) + ")"));
  }
  for (const std::string& stop : stops) {
    if (stop.empty()) return base::err(invalid_request("stop sequences must not be empty"));
    if (stop.size() > kMaxClientStopBytes) {
      return base::err(invalid_request("stop sequences must be at most " + std::to_string(kMaxClientStopBytes) +
                                       " bytes (received one of " + std::to_string(stop.size()) + " bytes)"));
    }
  }
  return {};
}

bool truncate_at_stop(std::string& text, std::span<const std::string> stops) {
  if (stops.empty()) return false;
  auto m = earliest_stop(text, stops);
  if (!m) return false;
  text.resize(m->offset);
  return true;
}

std::optional<std::string> apply_client_stops_to_generate_response(GenerateResponse& response,
                                                                   std::span<const std::string> stops) {
  if (stops.empty() || !response.output_text) return std::nullopt;
  auto m = earliest_stop(*response.output_text, stops);
  if (!m) return std::nullopt;
  // The matched text must be copied before the resize removes it.
  std::string matched = response.output_text->substr(m->offset, m->length);
  response.output_text->resize(m->offset);
  response.finish_reason = GenerateFinishReason::kStop;
  return matched;
}

StopSequenceScanner::Push StopSequenceScanner::push(std::string_view delta) {
  pending_.append(delta);
  // Once stopped, nothing more is released; pending_ keeps the stop and whatever follows it.
  if (stopped_) return {{}, true};
  if (auto m = earliest_stop(pending_, stops_)) {
    stopped_ = true;
    std::string out = pending_.substr(0, m->offset);
    pending_.erase(0, m->offset);
    return {std::move(out), true};
  }
  // The longest tail of pending that is a proper prefix of some stop is held back.
  size_t hold = 0;
  // With the stop "END", "abE" releases "ab" and holds "E"; a following "Nx" makes "ENx", which no
  // longer fits and is released whole. One-byte stops are skipped, having no shorter prefix to
  // wait for.
  for (const std::string& stop : stops_) {
    if (stop.size() < 2) continue;
    size_t longest = std::min(pending_.size(), stop.size() - 1);
    for (size_t len = longest; len > hold; --len) {
      if (std::string_view(pending_).substr(pending_.size() - len) == std::string_view(stop).substr(0, len)) {
        hold = len;
        break;
      }
    }
  }
  std::string out = pending_.substr(0, pending_.size() - hold);
  pending_.erase(0, pending_.size() - hold);
  return {std::move(out), false};
}

}  // namespace zo::server::openai
