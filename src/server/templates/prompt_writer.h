// The growing prompt text of a chat renderer, with the record of which bytes came from message
// content (those are tokenised with special-token splitting off), and the pair-list escape that
// keeps message content from forging a family's control sequences.
//
//   PromptWriter w;
//   w.markup("<s>[INST]");
//   w.content(escape_pairs(text, {{"[INST]", "&#91;INST]"}}));
//   RenderedPrompt p = w.take();
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "server/templates/render.h"

namespace zo::server {

using EscapePairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Applies (from, to) pairs one after another; each pass replaces every non-overlapping
// occurrence, left to right, in the previous pass's output.
std::string escape_pairs(std::string_view content, EscapePairs pairs);

class PromptWriter {
 public:
  // Template text: stays eligible for control tokens.
  void markup(std::string_view s) { out_.text.append(s); }
  // Message text: recorded as a content range (nothing for empty text).
  void content(std::string_view s) {
    if (s.empty()) return;
    size_t begin = out_.text.size();
    out_.text.append(s);
    out_.content_ranges.push_back({begin, out_.text.size()});
  }
  const std::string& text() const { return out_.text; }
  RenderedPrompt take() { return std::move(out_); }

 private:
  RenderedPrompt out_;
};

}  // namespace zo::server
