/*
 * Compiles patterns through Oniguruma and finds or replaces their matches in UTF-8 text, giving
 * each match as a byte range. Regex::compile sets the library up once and wraps the compiled
 * handle in a shared read-only object that frees it on destruction. Pattern::find_all hands the
 * work to that object when it holds one and otherwise scans for a literal; Pattern::replace_all
 * builds its result from whichever list comes back.
 */
#include "tokenizer/regex.h"

#include <mutex>
#include <optional>

#include <oniguruma.h>

#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace {

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

}  // namespace

base::Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  init_oniguruma();
  OnigRegex re = nullptr;
  OnigErrorInfo info{};
  auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_CAPTURE_GROUP, ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(text, rc, &info);
    return base::err("invalid regex \"" + std::string(pattern) + "\": " + reinterpret_cast<char*>(text));
  }
  std::shared_ptr<Regex> r(new Regex());
  r->regex_ = re;
  r->pattern_ = std::string(pattern);
  return std::shared_ptr<const Regex>(std::move(r));
}

Regex::~Regex() {
  if (regex_) onig_free(static_cast<OnigRegex>(regex_));
}

std::vector<Span> Regex::find_all(std::string_view text) const {
  std::vector<Span> out;
  auto re = static_cast<OnigRegex>(regex_);
  OnigRegion* region = onig_region_new();
  auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  auto* end = begin + text.size();
  size_t last_end = 0;
  std::optional<size_t> last_match_end;
  while (last_end <= text.size()) {
    // The subject still starts at `begin`, so look-behind and anchors see the text before the
    // search position.
    int r = onig_search(re, begin, end, begin + last_end, end, region, ONIG_OPTION_NONE);
    if (r < 0) break;  // ONIG_MISMATCH or a search error: no further matches
    size_t s = static_cast<size_t>(region->beg[0]), e = static_cast<size_t>(region->end[0]);
    // An empty match right where the previous match ended is skipped (one character on), so
    // the search always advances.
    if (s == e && last_match_end == e) {
      // For "a*" on "ab", the match (0, 1) is followed by an empty one at 1, which is skipped; the
      // search resumes at 2 and reports (2, 2). At the end of the text, adding 1 ends the loop.
      last_end += last_end < text.size() ? utf8_len(static_cast<unsigned char>(text[last_end])) : 1;
      continue;
    }
    last_end = e;
    last_match_end = e;
    out.emplace_back(s, e);
  }
  onig_region_free(region, 1);
  return out;
}

std::vector<Span> Pattern::find_all(std::string_view text) const {
  if (regex) return regex->find_all(text);
  std::vector<Span> out;
  // For an empty literal, find() would return `pos` itself and the loop below would never advance.
  if (literal.empty()) return out;
  size_t pos = 0;
  while ((pos = text.find(literal, pos)) != std::string_view::npos) {
    out.emplace_back(pos, pos + literal.size());
    pos += literal.size();
  }
  return out;
}

std::string Pattern::replace_all(std::string_view text, std::string_view content) const {
  std::string out;
  size_t prev = 0;
  // Relies on the spans being ascending and non-overlapping: `prev` marks how far the input has
  // been copied.
  for (auto [s, e] : find_all(text)) {
    out.append(text.substr(prev, s - prev));
    out.append(content);
    prev = e;
  }
  out.append(text.substr(prev));
  return out;
}

}  // namespace zo::tokenizer
