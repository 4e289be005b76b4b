/*
 * Rewrites a list of token texts in place, one strategy per class, until joining them gives the
 * decoded text. SequenceDecoder runs several strategies over the same list, so each sees what the
 * one before left. Their order matters, because some change the number of elements and some treat
 * the first or last element specially.
 */
#include "tokenizer/decoder.h"

#include "tokenizer/byte_level.h"
#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace {

// Works in one pass from left to right; inserted text is not searched again. An empty pattern
// would match without moving forward, hence the early return. If prev is still 0 nothing matched,
// and s stays as it is.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  size_t prev = 0, pos;
  while ((pos = s.find(from, prev)) != std::string::npos) {
    out.append(s, prev, pos - prev);
    out.append(to);
    prev = pos + from.size();
  }
  if (prev == 0) return;
  out.append(s, prev);
  s.swap(out);
}

bool parse_byte_token(const std::string& t, unsigned char* byte) {
  if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return false;
  int v = 0;
  for (int k = 3; k < 5; ++k) {
    char c = t[k];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                     : -1;
    if (d < 0) return false;
    v = v * 16 + d;
  }
  *byte = static_cast<unsigned char>(v);
  return true;
}

}  // namespace

// Each rule works on the result of those before it: "it ' s , ok ." ends as "it's, ok.".
std::string wordpiece_cleanup(std::string_view text) {
  std::string s(text);
  replace_all(s, " .", ".");
  replace_all(s, " ?", "?");
  replace_all(s, " !", "!");
  replace_all(s, " ,", ",");
  replace_all(s, " ' ", "'");
  replace_all(s, " n't", "n't");
  replace_all(s, " 'm", "'m");
  replace_all(s, " do not", " don't");
  replace_all(s, " 's", "'s");
  replace_all(s, " 've", "'ve");
  replace_all(s, " 're", "'re");
  return s;
}

void ByteLevelDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::string bytes;
  for (const auto& t : tokens) {
    // mark lets a token that fails halfway be undone: in "a b" the a is already stored when the
    // blank proves not to be a byte-level character.
    size_t mark = bytes.size(), len = 0;
    bool all = true;
    for (size_t i = 0; i < t.size(); i += len) {
      auto b = byte_level_byte(decode_utf8(t, i, &len));
      if (!b) {
        all = false;
        break;
      }
      bytes.push_back(static_cast<char>(*b));
    }
    if (!all) {  // not byte-level text: keep the token's own bytes
      bytes.resize(mark);
      bytes += t;
    }
  }
  // Checked only after joining, as the bytes of one character may be spread over several tokens.
  tokens.assign(1, utf8_lossy(bytes));
}

void MetaspaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string out;
    size_t len = 0;
    const std::string& t = tokens[i];
    for (size_t k = 0; k < t.size(); k += len) {
      char32_t c = decode_utf8(t, k, &len);
      if (c == replacement_) {
        // Drops every replacement character of the first token, not just a leading one.
        if (i == 0 && scheme_ != PrependScheme::kNever) continue;
        out.push_back(' ');
      } else {
        out.append(t, k, len);
      }
    }
    tokens[i].swap(out);
  }
}

void WordPieceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string& t = tokens[i];
    if (i != 0) {
      if (!prefix_.empty() && t.compare(0, prefix_.size(), prefix_) == 0) {
        t.erase(0, prefix_.size());
      } else {
        t.insert(0, 1, ' ');
      }
    }
    // Runs after the blank is added, so a later "," token becomes " ," and then "," again. Phrases
    // split over several tokens are not seen.
    if (cleanup_) t = wordpiece_cleanup(t);
  }
}

void BpeDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (size_t i = 0; i < tokens.size(); ++i) {
    replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
  }
}

void ByteFallbackDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  std::string pending;
  auto flush = [&] {
    if (pending.empty()) return;
    if (is_valid_utf8(pending)) {
      out.push_back(pending);
    } else {
      // One bad byte spoils the whole run: <0x41> <0xFF> gives two U+FFFD, not an A and one
      // U+FFFD.
      for (size_t k = 0; k < pending.size(); ++k) out.push_back("\xEF\xBF\xBD");
    }
    pending.clear();
  };
  for (auto& t : tokens) {
    unsigned char b;
    if (parse_byte_token(t, &b)) {
      pending.push_back(static_cast<char>(b));
    } else {
      flush();
      out.push_back(std::move(t));
    }
  }
  flush();
  tokens.swap(out);
}

// Leaves exactly one element, even for an empty list, so a StripDecoder run after it trims the
// ends of the whole text instead of each token.
void FuseDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::string all;
  for (const auto& t : tokens) all += t;
  // assign(n, value) would copy the fused text; the one element takes it by move.
  tokens.clear();
  tokens.push_back(std::move(all));
}

void StripDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (auto& t : tokens) {
    std::vector<std::pair<size_t, size_t>> chars;  // (offset, length)
    std::vector<char32_t> cps;
    size_t len = 0;
    for (size_t k = 0; k < t.size(); k += len) {
      cps.push_back(decode_utf8(t, k, &len));
      chars.emplace_back(k, len);
    }
    size_t start_cut = 0;
    for (size_t i = 0; i < cps.size() && i < start_; ++i) {
      if (cps[i] != content_) break;
      start_cut = i + 1;
    }
    size_t stop_cut = cps.size();
    for (size_t i = 0; i < cps.size() && i < stop_; ++i) {
      if (cps[cps.size() - 1 - i] != content_) break;
      stop_cut = cps.size() - 1 - i;
    }
    // Both scans start from the full token and can overlap: a single blank to strip, with start
    // and stop 1, gives cuts 1 and 0. Without this check chars[start_cut] would be out of range.
    if (stop_cut <= start_cut) {
      t.clear();
      continue;
    }
    size_t b = chars[start_cut].first;
    size_t e = stop_cut == cps.size() ? t.size() : chars[stop_cut].first;
    t = t.substr(b, e - b);
  }
}

void ReplaceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (auto& t : tokens) t = pattern_.replace_all(t, content_);
}

void CtcDecoder::decode_chain(std::vector<std::string>& tokens) const {
  std::vector<std::string> out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Compares with the unfiltered neighbour, so padding separates real doubles: a, a, padding, a
    // gives a, a.
    if (i > 0 && tokens[i] == tokens[i - 1]) continue;
    std::string t = tokens[i];
    replace_all(t, pad_, "");
    if (cleanup_) {
      t = wordpiece_cleanup(t);
      // Comes after the clean-up, which therefore does not see the blanks made from delimiters.
      replace_all(t, delimiter_, " ");
    }
    if (!t.empty()) out.push_back(std::move(t));
  }
  tokens.swap(out);
}

void SequenceDecoder::decode_chain(std::vector<std::string>& tokens) const {
  for (const auto& step : steps_) step->decode_chain(tokens);
}

}  // namespace zo::tokenizer
