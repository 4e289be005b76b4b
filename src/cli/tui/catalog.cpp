/*
 * Turns repo ids into a sorted list of families, each with its variants, and supplies the names,
 * precision labels, memory ratings and disk sizes shown for them. build_families_from_repo_ids
 * describes each accepted id, from its profile row or else from its name, and hands the result to
 * build_families_from_models. That step looks in the Hub cache on disk, groups by family key and
 * sorts. No state is kept between calls, so installed and disk_bytes are as old as the list that
 * holds them, and a change on disk shows only after a rebuild.
 */
#include "cli/tui/catalog.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <system_error>

#include "base/text.h"
#include "cli/hub_cache.h"
#include "cli/profiles.h"
#include "cli/tui/host_words.h"
#include "cli/tui/term/buffer.h"
#include "cli/tui/widgets.h"

namespace zo::tui {
namespace fs = std::filesystem;
namespace {

// ASCII only and independent of the locale; unlike std::isdigit it is also defined for negative
// char values, which UTF-8 bytes can be.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The part after the last '-' is at least three characters, ends in "bit" and starts with a
// digit (`all_digits`: everything before "bit" is digits).
std::optional<std::size_t> bit_suffix_cut(std::string_view s, bool all_digits) {
  std::size_t dash = s.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view tail = s.substr(dash + 1);
  // The digit test also rejects a bare "bit": "m-4-bit" has the tail "bit" and gives no cut.
  if (tail.size() < 3 || !tail.ends_with("bit") || !is_digit(tail[0])) return std::nullopt;
  if (all_digits) {
    std::string_view num = tail.substr(0, tail.size() - 3);
    if (num.empty() || !std::all_of(num.begin(), num.end(), is_digit)) return std::nullopt;
  }
  // The position of the dash, so a caller that keeps what lies before it drops the dash too:
  // "m-4bit" gives 1.
  return dash;
}

// Only the tests use the lower-case copy; the key keeps the alias's own letter case. At most one
// suffix goes, and 6 is the length of "-mxfp4".
std::string key_for_profile_alias(const std::string& alias) {
  std::string lower = base::ascii_lowercase(alias);
  if (lower.ends_with("-mxfp4") || lower.ends_with("-mxfp8")) return alias.substr(0, alias.size() - 6);
  if (auto cut = bit_suffix_cut(alias, false)) return alias.substr(0, *cut);
  return alias;
}

// Packs of one model must end up with the same key, so format and width suffixes are cut and "zo-"
// is put in front: "Qwen3-8B-4bit-MLX" loses "-mlx", then "-4bit", and becomes "zo-qwen3-8b".
std::string key_for_repo_name(const std::string& name) {
  std::string k = base::ascii_lowercase(name);
  // Has to come before the loop, whose list lacks this suffix: in "m-4bit-mtp" it would otherwise
  // hide "-4bit" from the cuts.
  if (k.ends_with("-mtp")) k.resize(k.size() - 4);
  static constexpr std::string_view kSuffixes[] = {"-mxfp8", "-mxfp4", "-4bit", "-5bit", "-6bit", "-8bit",
                                                   "-optiq", "-zoq",   "-qat",  "-dwq",  "-mlx",  "-q4"};
  bool cut = true;
  // Suffixes can be stacked in any order, so the list is searched from the start again after each
  // cut, until a pass cuts nothing.
  while (cut) {
    cut = false;
    for (std::string_view s : kSuffixes) {
      if (!k.ends_with(s)) continue;
      // cut is still false here, so leaving the inner loop ends the outer one too.
      if (k.size() == s.size()) break;  // would leave nothing: stop cutting
      k.resize(k.size() - s.size());
      cut = true;
      break;
    }
  }
  // Catches widths the list does not name, such as "-3bit".
  if (auto pos = bit_suffix_cut(k, true)) k.resize(*pos);
  // A name made only of suffixes, such as "-4bit", is kept whole, without the prefix, so the key
  // is empty only for an empty name.
  if (k.empty()) return base::ascii_lowercase(name);
  if (k.size() >= 3 && k.rfind("zo-", 0) == 0) return k;
  return "zo-" + k;
}

// The MXFP names are tested first because their width is not written as "4bit". Otherwise the
// width is the number right before the first "bit": "o/m-4bit" gives 4, "o/m-4-bit" gives nothing.
std::optional<std::uint32_t> bits_of(const std::string& repo_id) {
  std::string lower = base::ascii_lowercase(repo_id);
  if (base::contains(lower, "mxfp8")) return 8;
  if (base::contains(lower, "mxfp4")) {
    std::size_t q = lower.rfind('q');
    std::uint64_t v = 0;
    // The last q may be part of a model name and not a width: "o/A-MXFP4-Q8" gives 8, while in
    // "o/Qwen-MXFP4" a letter follows the q, no digits are read, and the answer is 4. With no q at
    // all, i starts at the end and the loop does not run.
    std::size_t i = q == std::string::npos ? lower.size() : q + 1, digits = 0;
    bool too_large = false;
    for (; i < lower.size() && is_digit(lower[i]); ++i, ++digits) {
      v = v * 10 + std::uint64_t(lower[i] - '0');
      too_large = too_large || v > 0xFFFFFFFFull;
      // Resetting v keeps it from wrapping round on a very long run of digits, while too_large
      // remembers that the number was refused.
      if (too_large) v = 0;  // the run is still read to its end; its number does not fit
    }
    if (digits == 0 || too_large || v == 0) return 4;
    return std::uint32_t(v);
  }
  std::size_t b = lower.find("bit");
  if (b == std::string::npos || b == 0) return std::nullopt;
  // Moves back over the digits in front of "bit"; if start does not move, no number is there.
  std::size_t start = b;
  while (start > 0 && is_digit(lower[start - 1])) --start;
  if (start == b) return std::nullopt;
  std::string_view num(lower.data() + start, b - start);
  std::uint64_t v = 0;
  for (char c : num) {
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so v cannot overflow before it is refused.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return std::uint32_t(v);
}

// Escapes the percent sign alone, so one that belongs to the revision cannot be taken for the
// start of an escape: "a%41" becomes "a%2541". All other characters pass unchanged.
std::string percent_escaped(std::string_view revision) {
  std::string out;
  for (char c : revision) {
    if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

// Code points whose upper case is several code points: the unconditional, language-independent
// entries of the Unicode character database's special casing list (Unicode 15.0), sorted by code
// point; unused slots are 0. Every other code point has a one-to-one upper case.
struct MultiUpper {
  // Must stay in ascending order down the table, because append_upper finds entries by binary
  // search.
  char32_t from;
  char32_t to[3];
};
// clang-format off
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053, 0x0000}}, {0x0149, {0x02BC, 0x004E, 0x0000}}, {0x01F0, {0x004A, 0x030C, 0x0000}},
    {0x0390, {0x0399, 0x0308, 0x0301}}, {0x03B0, {0x03A5, 0x0308, 0x0301}}, {0x0587, {0x0535, 0x0552, 0x0000}},
    {0x1E96, {0x0048, 0x0331, 0x0000}}, {0x1E97, {0x0054, 0x0308, 0x0000}}, {0x1E98, {0x0057, 0x030A, 0x0000}},
    {0x1E99, {0x0059, 0x030A, 0x0000}}, {0x1E9A, {0x0041, 0x02BE, 0x0000}}, {0x1F50, {0x03A5, 0x0313, 0x0000}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}}, {0x1F54, {0x03A5, 0x0313, 0x0301}}, {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399, 0x0000}}, {0x1F81, {0x1F09, 0x0399, 0x0000}}, {0x1F82, {0x1F0A, 0x0399, 0x0000}},
    {0x1F83, {0x1F0B, 0x0399, 0x0000}}, {0x1F84, {0x1F0C, 0x0399, 0x0000}}, {0x1F85, {0x1F0D, 0x0399, 0x0000}},
    {0x1F86, {0x1F0E, 0x0399, 0x0000}}, {0x1F87, {0x1F0F, 0x0399, 0x0000}}, {0x1F88, {0x1F08, 0x0399, 0x0000}},
    {0x1F89, {0x1F09, 0x0399, 0x0000}}, {0x1F8A, {0x1F0A, 0x0399, 0x0000}}, {0x1F8B, {0x1F0B, 0x0399, 0x0000}},
    {0x1F8C, {0x1F0C, 0x0399, 0x0000}}, {0x1F8D, {0x1F0D, 0x0399, 0x0000}}, {0x1F8E, {0x1F0E, 0x0399, 0x0000}},
    {0x1F8F, {0x1F0F, 0x0399, 0x0000}}, {0x1F90, {0x1F28, 0x0399, 0x0000}}, {0x1F91, {0x1F29, 0x0399, 0x0000}},
    {0x1F92, {0x1F2A, 0x0399, 0x0000}}, {0x1F93, {0x1F2B, 0x0399, 0x0000}}, {0x1F94, {0x1F2C, 0x0399, 0x0000}},
    {0x1F95, {0x1F2D, 0x0399, 0x0000}}, {0x1F96, {0x1F2E, 0x0399, 0x0000}}, {0x1F97, {0x1F2F, 0x0399, 0x0000}},
    {0x1F98, {0x1F28, 0x0399, 0x0000}}, {0x1F99, {0x1F29, 0x0399, 0x0000}}, {0x1F9A, {0x1F2A, 0x0399, 0x0000}},
    {0x1F9B, {0x1F2B, 0x0399, 0x0000}}, {0x1F9C, {0x1F2C, 0x0399, 0x0000}}, {0x1F9D, {0x1F2D, 0x0399, 0x0000}},
    {0x1F9E, {0x1F2E, 0x0399, 0x0000}}, {0x1F9F, {0x1F2F, 0x0399, 0x0000}}, {0x1FA0, {0x1F68, 0x0399, 0x0000}},
    {0x1FA1, {0x1F69, 0x0399, 0x0000}}, {0x1FA2, {0x1F6A, 0x0399, 0x0000}}, {0x1FA3, {0x1F6B, 0x0399, 0x0000}},
    {0x1FA4, {0x1F6C, 0x0399, 0x0000}}, {0x1FA5, {0x1F6D, 0x0399, 0x0000}}, {0x1FA6, {0x1F6E, 0x0399, 0x0000}},
    {0x1FA7, {0x1F6F, 0x0399, 0x0000}}, {0x1FA8, {0x1F68, 0x0399, 0x0000}}, {0x1FA9, {0x1F69, 0x0399, 0x0000}},
    {0x1FAA, {0x1F6A, 0x0399, 0x0000}}, {0x1FAB, {0x1F6B, 0x0399, 0x0000}}, {0x1FAC, {0x1F6C, 0x0399, 0x0000}},
    {0x1FAD, {0x1F6D, 0x0399, 0x0000}}, {0x1FAE, {0x1F6E, 0x0399, 0x0000}}, {0x1FAF, {0x1F6F, 0x0399, 0x0000}},
    {0x1FB2, {0x1FBA, 0x0399, 0x0000}}, {0x1FB3, {0x0391, 0x0399, 0x0000}}, {0x1FB4, {0x0386, 0x0399, 0x0000}},
    {0x1FB6, {0x0391, 0x0342, 0x0000}}, {0x1FB7, {0x0391, 0x0342, 0x0399}}, {0x1FBC, {0x0391, 0x0399, 0x0000}},
    {0x1FC2, {0x1FCA, 0x0399, 0x0000}}, {0x1FC3, {0x0397, 0x0399, 0x0000}}, {0x1FC4, {0x0389, 0x0399, 0x0000}},
    {0x1FC6, {0x0397, 0x0342, 0x0000}}, {0x1FC7, {0x0397, 0x0342, 0x0399}}, {0x1FCC, {0x0397, 0x0399, 0x0000}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}}, {0x1FD3, {0x0399, 0x0308, 0x0301}}, {0x1FD6, {0x0399, 0x0342, 0x0000}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}}, {0x1FE2, {0x03A5, 0x0308, 0x0300}}, {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313, 0x0000}}, {0x1FE6, {0x03A5, 0x0342, 0x0000}}, {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399, 0x0000}}, {0x1FF3, {0x03A9, 0x0399, 0x0000}}, {0x1FF4, {0x038F, 0x0399, 0x0000}},
    {0x1FF6, {0x03A9, 0x0342, 0x0000}}, {0x1FF7, {0x03A9, 0x0342, 0x0399}}, {0x1FFC, {0x03A9, 0x0399, 0x0000}},
    {0xFB00, {0x0046, 0x0046, 0x0000}}, {0xFB01, {0x0046, 0x0049, 0x0000}}, {0xFB02, {0x0046, 0x004C, 0x0000}},
    {0xFB03, {0x0046, 0x0046, 0x0049}}, {0xFB04, {0x0046, 0x0046, 0x004C}}, {0xFB05, {0x0053, 0x0054, 0x0000}},
    {0xFB06, {0x0053, 0x0054, 0x0000}}, {0xFB13, {0x0544, 0x0546, 0x0000}}, {0xFB14, {0x0544, 0x0535, 0x0000}},
    {0xFB15, {0x0544, 0x053B, 0x0000}}, {0xFB16, {0x054E, 0x0546, 0x0000}}, {0xFB17, {0x0544, 0x053D, 0x0000}},
};
// clang-format on

// Appends the full upper case of `cp` to `out`.
void append_upper(std::string& out, char32_t cp) {
  const MultiUpper* end = std::end(kMultiUpper);
  const MultiUpper* hit =
      std::lower_bound(std::begin(kMultiUpper), end, cp, [](const MultiUpper& m, char32_t c) { return m.from < c; });
  // lower_bound gives the first entry not below cp, which may be a different code point or the
  // end, so both are checked.
  if (hit != end && hit->from == cp) {
    for (char32_t c : hit->to) {
      if (c != 0) append_utf8(out, c);
    }
    return;
  }
  // One-to-one mapping; a code point without an upper case, such as a digit, comes back as it is.
  append_utf8(out, char32_t(utf8proc_toupper(utf8proc_int32_t(cp))));
}

// Upper-cases the first code point of `piece` (full Unicode mapping: "ß" gives "SS").
std::string capitalised(std::string_view piece) {
  std::vector<CodePoint> cps = code_points(piece);
  if (cps.empty()) return "";
  std::string out;
  append_upper(out, cps[0].value);
  // Skips the length of the original first character, since its upper case may take a different
  // number of bytes. The rest is copied as written, so later capitals survive.
  out.append(piece.substr(cps[0].bytes.size()));
  return out;
}

// A fixed display name for one exact family key; the comparison is case-sensitive.
struct KnownName {
  std::string_view key, name;
};
// clang-format off
constexpr KnownName kDisplayNames[] = {
    {"gemma4-e2b", "Gemma 4 E2B"}, {"gemma4-12b", "Gemma 4 12B"}, {"gemma4-26b", "Gemma 4 26B"},
    {"gemma4-31b", "Gemma 4 31B"}, {"qwen3.5-9b", "Qwen 3.5 9B"}, {"qwen3.6-27b", "Qwen 3.6 27B"},
    {"qwen3.6-35b", "Qwen 3.6 35B"}, {"llama3.1-8b", "Llama 3.1 8B"}, {"llama3.3-70b", "Llama 3.3 70B"},
    {"llama4-scout", "Llama 4 Scout"}, {"gpt-oss-20b", "GPT-OSS 20B"}, {"gpt-oss-120b", "GPT-OSS 120B"},
    {"glm4.7-flash", "GLM 4.7 Flash"}, {"mistral-small", "Mistral Small"}, {"ministral-8b", "Ministral 8B"},
    {"devstral-small", "Devstral Small"},
    // The maker's own packs.
    {"zo-qwen3.5-9b", "Zo Qwen 3.5 9B"}, {"zo-qwen3.6-27b", "Zo Qwen 3.6 27B"},
    {"zo-qwen3.6-35b", "Zo Qwen 3.6 35B"}, {"zo-gemma4-12b", "Zo Gemma 4 12B"},
    {"zo-gemma4-26b", "Zo Gemma 4 26B"}, {"zo-gemma4-31b", "Zo Gemma 4 31B"},
    {"zo-qwen3-coder-next", "Zo Qwen 3 Coder Next"}, {"zo-qwen3-vl-8b", "Zo Qwen 3 VL 8B"},
    {"zo-devstral-small", "Zo Devstral Small"}, {"zo-ministral-3-14b", "Zo Ministral 3 14B"},
    {"zo-ministral-3-8b", "Zo Ministral 3 8B"}, {"zo-mistral-small", "Zo Mistral Small"},
    {"zo-nemotron-3-nano", "Zo Nemotron 3 Nano"}, {"zo-qwen3-embedding-8b", "Zo Qwen 3 Embedding 8B"},
};
// clang-format on

}  // namespace

// Splits the key at dashes and underscores and capitalises each piece: "zo-small" gives "Zo
// Small". An empty piece still brings its space, so "a--b" has two spaces in the middle.
std::string family_display_name(std::string_view key) {
  std::string out;
  std::size_t start = 0;
  bool first = true;
  // Runs one step past the last character, so the end closes the last piece as a separator would.
  for (std::size_t i = 0; i <= key.size(); ++i) {
    if (i == key.size() || key[i] == '-' || key[i] == '_') {
      if (!first) out += ' ';
      out += capitalised(key.substr(start, i - start));
      first = false;
      start = i + 1;
    }
  }
  return out;
}

// The table comes first because splitting cannot find every word break: "llama3.1-8b" would give
// "Llama3.1 8b" and not "Llama 3.1 8B".
std::string Family::display_name() const {
  for (const KnownName& k : kDisplayNames) {
    if (k.key == key) return std::string(k.name);
  }
  return family_display_name(key);
}

// The query must already be in lower case: the family's texts are lowered before the search, the
// query is not. Searching the display name as well lets "qwen 3.5" find the key "qwen3.5-9b",
// which has no space.
bool Family::matches_query(std::string_view query) const {
  if (query.empty()) return true;
  if (base::contains(base::ascii_lowercase(key), query) || base::contains(base::ascii_lowercase(display_name()), query))
    return true;
  for (const Variant& v : variants) {
    if (base::contains(base::ascii_lowercase(v.repo_id), query)) return true;
    for (const std::string& a : v.aliases) {
      if (base::contains(base::ascii_lowercase(a), query)) return true;
    }
  }
  return false;
}

// Maps a key to a label by its prefix, without regard to case or a leading "zo-": "zo-qwen3-vl-8b"
// gives "qwen3_vl_moe". With no match the key comes back as passed in, prefix and case included.
std::string registry_family_label(std::string_view key) {
  std::string k = base::ascii_lowercase(key);
  if (k.rfind("zo-", 0) == 0) k.erase(0, 3);
  if (k.size() < 3) return std::string(key);
  // No entry is the beginning of another, so their order does not matter. A shorter prefix such as
  // "qwen3" would have to go after the longer ones, because the first match wins.
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"gemma4", "gemma4"},
      {"qwen3.5", "qwen3_5"},
      {"qwen3.6", "qwen3_next"},
      {"qwen3-vl", "qwen3_vl_moe"},
      {"qwen3-coder-next", "qwen3_next"},
      {"qwen3-embedding", "qwen3"},
      {"glm", "glm4_moe_lite"},
      {"gpt-oss", "gpt_oss"},
      {"llama3", "llama3"},
      {"llama4", "llama4"},
      {"mistral", "mistral3"},
      {"ministral", "mistral3"},
      {"devstral", "mistral3"},
      {"embeddinggemma", "embeddinggemma"},
      {"diffusiongemma", "diffusion_gemma"},
  };
  for (auto [prefix, label] : kPrefixes) {
    if (k.rfind(prefix, 0) == 0) return std::string(label);
  }
  return std::string(key);
}

// MXFP packs return early and carry no tags. Others start from the bit width, or the label when
// the width is unknown, and add tags in a fixed order: "o/m-dwq-qat-4bit" with bits 4 gives "4-bit
// QAT DWQ".
std::string Variant::precision() const {
  std::string lower = base::ascii_lowercase(repo_id);
  if (base::contains(lower, "mxfp8")) return "MXFP8";
  if (base::contains(lower, "mxfp4")) return base::contains(lower, "q4") ? "MXFP4-Q4" : "MXFP4";
  std::string base = bits ? std::to_string(*bits) + "-bit" : label;
  std::vector<std::string> tags;
  // The dash on both sides means the tag counts only in the middle of a name, not at its end.
  if (base::contains(lower, "-qat-")) tags.push_back("QAT");
  if (base::contains(lower, "optiq")) tags.push_back("OptiQ");
  if (base::contains(lower, "-dwq")) tags.push_back("DWQ");
  if (base::contains(lower, "-zoq-")) tags.push_back("ZOQ candidate");
  if (tags.empty()) return base;
  return base + " " + base::join(tags, " ");
}

// An installed variant is rated by its measured size on disk; the estimate serves only before a
// download.
std::optional<std::uint64_t> Variant::fit_bytes() const {
  if (installed) return disk_bytes;
  return approx_bytes;
}

std::string format_approx_bytes(std::optional<std::uint64_t> bytes) {
  if (!bytes) return "size varies";
  return "~" + format_bytes(*bytes);
}

MemoryFit memory_fit(std::optional<std::uint64_t> bytes, std::optional<std::uint64_t> host_memory) {
  // Zero memory counts as not known, which also keeps the division below from dividing by zero.
  if (!bytes || !host_memory || *host_memory == 0) return MemoryFit::kUnknown;
  // The size plus a fifth, plus 1.5 GiB, as a share of host memory. On 16 GiB, a pack of 8 GiB
  // gives about 0.69 and fits, 9 GiB gives about 0.77 and is tight, and 11 GiB gives about 0.92
  // and is too large. A share of exactly 0.7 is already tight.
  double r = (double(*bytes) * 1.2 + 1610612736.0) / double(*host_memory);
  if (r < 0.7) return MemoryFit::kFits;
  if (r < 0.85) return MemoryFit::kTight;
  return MemoryFit::kTooLarge;
}

std::string_view memory_fit_short(MemoryFit fit) {
  switch (fit) {
    case MemoryFit::kFits: return "fits";
    case MemoryFit::kTight: return "tight";
    case MemoryFit::kTooLarge: return "too large";
    // The unknown rating leaves the switch and gives an empty text, so nothing is claimed about
    // the fit.
    case MemoryFit::kUnknown: break;
  }
  return "";
}

std::string_view memory_fit_long(MemoryFit fit) {
  switch (fit) {
    // The one text here that comes from kHostWords and is not fixed in this function.
    case MemoryFit::kFits: return kHostWords.fits;
    case MemoryFit::kTight: return "may be slow under load";
    case MemoryFit::kTooLarge: return "likely won't fit in memory";
    case MemoryFit::kUnknown: break;
  }
  return "";
}

// Only builds the path; the folder need not exist.
std::string repo_cache_dir(std::string_view repo_id) {
  return (fs::path(cli::default_hf_cache_root()) / cli::hf_repo_folder_name(repo_id)).string();
}

// Finds the most recently changed snapshot folder that holds model files, or nothing when the repo
// has none. build_families_from_models takes a result to mean "installed", so an empty snapshot
// folder does not count. Errors come back through error codes and do not throw: an unreadable
// folder gives nothing, and a failure part way ends the walk with the best found so far.
std::optional<std::string> repo_snapshot_dir(std::string_view repo_id) {
  fs::path snapshots = fs::path(repo_cache_dir(repo_id)) / "snapshots";
  std::error_code ec;
  fs::directory_iterator it(snapshots, ec);
  if (ec) return std::nullopt;
  std::optional<std::string> best;
  struct timespec best_time {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    std::error_code e2;
    if (!fs::is_directory(p, e2)) continue;
    bool candidate = fs::is_regular_file(p / "config.json", e2) || fs::is_regular_file(p / "model-manifest.json", e2);
    if (!candidate) {
      // Without either JSON file, one weights file directly inside the folder is enough; folders
      // further down are not searched.
      fs::directory_iterator inner(p, e2);
      for (; !e2 && inner != fs::directory_iterator(); inner.increment(e2)) {
        if (base::ascii_lowercase(inner->path().extension().string()) == ".safetensors") {
          candidate = true;
          break;
        }
      }
    }
    if (!candidate) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    const struct timespec t = st.st_mtim;
    // Seconds first, then nanoseconds. On an exact tie the folder listed later wins, and the
    // listing order is up to the file system.
    if (!best || t.tv_sec > best_time.tv_sec || (t.tv_sec == best_time.tv_sec && t.tv_nsec >= best_time.tv_nsec)) {
      best = p.string();
      best_time = t;
    }
  }
  return best;
}

// Adds up file lengths over the whole tree, with its own stack in place of recursion, so deep
// trees do not use up the call stack. Folders or entries that cannot be read are left out, so the
// sum can be too low but the call does not fail.
std::uint64_t dir_size(const std::string& path) {
  std::uint64_t total = 0;
  // A path that cannot be listed as a directory (missing, a file) holds nothing below it.
  std::vector<fs::path> stack{fs::path(path)};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      // lstat does not follow links. In the Hub cache, snapshots link to files under blobs, so
      // each of those files is counted once, and a link to a parent folder cannot cause an endless
      // walk.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
      } else {
        total += std::uint64_t(st.st_size);
      }
    }
  }
  return total;
}

// An id with a profile row takes its key, label, size and aliases from there; any other is
// described by its name alone and has no size estimate. Duplicate ids are not merged: each becomes
// a variant of its own.
std::vector<Family> build_families_from_repo_ids(const std::vector<std::string>& repo_ids) {
  const std::vector<cli::ModelProfile>& profiles = cli::model_profiles();
  std::vector<CatalogModel> models;
  models.reserve(repo_ids.size());
  for (const std::string& repo_id : repo_ids) {
    // A refused id is skipped without a message, so the result can hold fewer variants than there
    // were ids.
    if (cli::qwen38_target_error(repo_id)) continue;
    CatalogModel m;
    m.repo_id = repo_id;
    auto row = std::find_if(profiles.begin(), profiles.end(),
                            [&](const cli::ModelProfile& p) { return p.repo_id == repo_id; });
    if (row != profiles.end()) {
      m.family_key = key_for_profile_alias(row->alias);
      m.label = row->alias;
      m.approx_bytes = row->approx_bytes;
      m.aliases = row->aliases;
      m.preset = row->preset;
      m.from_profile = true;
      std::optional<std::string> rev = cli::profile_revision(repo_id);
      // A profile with a revision is downloaded as "repo@revision"; without one the plain id is
      // used.
      m.download_ref = rev ? repo_id + "@" + percent_escaped(*rev) : repo_id;
    } else {
      std::size_t slash = repo_id.rfind('/');
      m.label = slash == std::string::npos ? repo_id : repo_id.substr(slash + 1);
      m.family_key = key_for_repo_name(m.label);
      m.download_ref = repo_id;
    }
    models.push_back(std::move(m));
  }
  return build_families_from_models(models);
}

// Groups the models by exact family key and checks the disk for each one, so the cost grows with
// the size of the installed packs.
std::vector<Family> build_families_from_models(const std::vector<CatalogModel>& models) {
  std::vector<Family> families;
  for (const CatalogModel& m : models) {
    Variant v;
    v.approx_bytes = m.approx_bytes;
    v.label = m.label;
    v.repo_id = m.repo_id;
    v.download_ref = m.download_ref;
    v.aliases = m.aliases;
    v.preset = m.preset;
    v.from_profile = m.from_profile;
    if (repo_snapshot_dir(m.repo_id)) {
      v.installed = true;
      // The size covers the repo's whole cache folder with all its snapshots, not only the one
      // that was found.
      v.disk_bytes = dir_size(repo_cache_dir(m.repo_id));
    }
    v.bits = bits_of(m.repo_id);
    v.mtp = v.from_profile && base::contains(base::ascii_lowercase(m.repo_id), "-mtp");
    auto fam = std::find_if(families.begin(), families.end(), [&](const Family& f) { return f.key == m.family_key; });
    if (fam == families.end()) {
      families.push_back(Family{m.family_key, {}});
      // push_back may move the vector's storage, which makes the old iterator invalid, so it is
      // taken again.
      fam = families.end() - 1;
    }
    fam->variants.push_back(std::move(v));
  }
  for (Family& f : families) {
    std::stable_sort(f.variants.begin(), f.variants.end(),
                     [](const Variant& a, const Variant& b) { return a.bits.value_or(99) < b.bits.value_or(99); });
  }
  std::vector<std::pair<std::string, std::size_t>> order;
  // Sorts names paired with positions, so each display name is worked out once and not at every
  // comparison.
  for (std::size_t i = 0; i < families.size(); ++i) order.emplace_back(families[i].display_name(), i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Two keys can share a display name; keys are unique after the grouping, so the order is
    // always settled.
    return families[a.second].key < families[b.second].key;
  });
  std::vector<Family> sorted;
  sorted.reserve(families.size());
  // The families are moved out only now, because the comparison above still reads their keys.
  for (auto& [name, i] : order) sorted.push_back(std::move(families[i]));
  return sorted;
}

// Pairs of family position and variant position, in list order. They are plain indexes, so they
// hold only for this list and must be computed again after a rebuild.
std::vector<std::pair<std::size_t, std::size_t>> installed_variants(const std::vector<Family>& families) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t f = 0; f < families.size(); ++f) {
    for (std::size_t v = 0; v < families[f].variants.size(); ++v) {
      if (families[f].variants[v].installed) out.emplace_back(f, v);
    }
  }
  return out;
}

}  // namespace zo::tui
