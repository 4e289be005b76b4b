/*
 * Turns free-form text into token budgets and output flags. merge_text reads the text twice: first
 * cut into key=value items for the budgets, then normalised as a whole and searched for flag
 * words. Both passes rely on normalize_workload_hint_token, so spelling variants such as
 * "Tool-Call" and "tool_call" match alike.
 */
#include "core/engine/workload_hints.h"

#include <limits>

#include "base/text.h"

namespace zo::core {

namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for stray continuation bytes).
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

// Decodes one code point at `pos`; malformed input decodes byte by byte as U+FFFD.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t* len) {
  unsigned char lead = static_cast<unsigned char>(s[pos]);
  std::size_t n = utf8_length(lead);
  // A lone byte, or a sequence cut off by the end of the text, is settled here, so the loop below
  // never reads past the end.
  if (n == 1 || pos + n > s.size()) {
    *len = 1;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  // Keeps the payload bits of the lead byte: for n = 2 the mask is 0x1F, for n = 3 it is 0x0F.
  char32_t cp = lead & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) {
      *len = 1;
      // Only the lead byte is consumed, so an ASCII letter after a broken lead is still read as
      // itself.
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *len = n;
  return cp;
}

// A value of "digits" with an optional leading "+", fitting 64 bits, clamped to 32 bits.
std::optional<std::uint32_t> parse_hint_budget(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, because unsigned arithmetic would wrap silently and give a
    // small, wrong budget.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::string normalize_workload_hint_token(std::string_view text) {
  std::string_view t = base::trim_unicode_white_space(text);
  std::string out;
  out.reserve(t.size());
  for (std::size_t pos = 0; pos < t.size();) {
    std::size_t len = 0;
    char32_t c = decode_at(t, pos, &len);
    pos += len;
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

void RequestWorkloadHints::merge_text(std::string_view text) {
  std::size_t start = 0;
  // The bound includes the end of the text, so a trailing separator yields one last empty item,
  // which has no "=" and is ignored.
  while (start <= text.size()) {
    std::size_t cut = text.find_first_of(";,", start);
    std::size_t stop = cut == std::string_view::npos ? text.size() : cut;
    std::string_view item = base::trim_unicode_white_space(text.substr(start, stop - start));
    std::size_t eq = item.find('=');
    if (eq != std::string_view::npos) {
      std::optional<std::uint32_t> value = parse_hint_budget(base::trim_unicode_white_space(item.substr(eq + 1)));
      // An unreadable value leaves a budget merged earlier in place.
      if (value) {
        std::string key = normalize_workload_hint_token(item.substr(0, eq));
        if (key == "zo_answer_reserve_tokens") answer_reserve_tokens = value;
        if (key == "zo_max_think_tokens") max_think_tokens = value;
      }
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // Separators and "=" become "_" here, so the flag tests see words only and no values:
  // "tool_call=0" still raises the flag.
  std::string whole = normalize_workload_hint_token(text);
  auto has = [&](std::string_view needle) { return whole.find(needle) != std::string::npos; };
  if (has("tool_call") || has("toolcall") || has("zo_speculative_tool_call")) tool_call = true;
  if (has("structured_output") || has("json_mode") || has("json_object") || has("strict_json")) {
    structured_output = true;
  }
}

}  // namespace zo::core
