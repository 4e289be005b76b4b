// Oniguruma regular expressions, as the tokenizer.json format uses them (Ruby syntax, UTF-8).
//
// A compiled Regex is immutable and may be searched from several threads at once; each search
// uses its own match region.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace zo::tokenizer {

using Span = std::pair<size_t, size_t>;  // [begin, end) byte offsets

class Regex {
 public:
  // Compiles `pattern`; a malformed pattern fails with Oniguruma's own message, e.g.
  // "invalid regex \"(\": end pattern with unmatched parenthesis".
  static base::Result<std::shared_ptr<const Regex>> compile(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // All non-overlapping matches, left to right. Empty matches count, except one that starts
  // where the previous match ended.
  std::vector<Span> find_all(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

 private:
  Regex() = default;
  void* regex_ = nullptr;  // OnigRegex
  std::string pattern_;
};

// A split pattern of tokenizer.json: a literal string or a regex. Literal patterns match
// byte-exactly; an empty literal matches nothing.
struct Pattern {
  std::string literal;
  std::shared_ptr<const Regex> regex;  // set for regex patterns

  std::vector<Span> find_all(std::string_view text) const;
  // Replaces every match by `content`.
  std::string replace_all(std::string_view text, std::string_view content) const;
};

}  // namespace zo::tokenizer
