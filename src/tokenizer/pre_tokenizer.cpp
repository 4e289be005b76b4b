/*
 * Cuts pieces into finer ones, with split_piece doing the cutting for the regex and
 * character-class splitters alike. A splitter finds spans in a piece, picks a SplitBehavior, and
 * split_piece appends the resulting pieces to a fresh list that for_each_piece swaps in. The
 * at_origin flag travels along, so that a later step can still tell which piece began the input.
 * Steps in a sequence share one vector, so their order affects the result.
 */
#include "tokenizer/pre_tokenizer.h"

#include <algorithm>

#include "base/check.h"
#include "tokenizer/byte_level.h"
#include "tokenizer/unicode.h"

namespace zo::tokenizer {

// Works in two stages: first the text is cut into alternating segments flagged as match or gap,
// then the behavior decides which segments are dropped, kept or joined. The matches must be sorted
// and must not overlap, since each gap is measured from the end of the previous match.
void split_piece(const Piece& piece, const std::vector<Span>& matches, SplitBehavior behavior, bool invert,
                 std::vector<Piece>& out) {
  const std::string& text = piece.text;
  if (text.empty()) return;
  // Segments covering the whole text, each flagged as match or not.
  struct SplitSegment {
    size_t begin, end;
    bool match;
  };
  std::vector<SplitSegment> segs;
  // n matches leave at most n + 1 gaps, hence 2n + 1 segments.
  segs.reserve(matches.size() * 2 + 1);
  size_t prev = 0;
  for (auto [s, e] : matches) {
    // Adjacent matches leave no gap segment between them. With invert the flags swap, so the gaps
    // are treated as the matches.
    if (prev != s) segs.push_back({prev, s, invert});
    segs.push_back({s, e, !invert});
    prev = e;
  }
  if (prev != text.size()) segs.push_back({prev, text.size(), invert});

  std::vector<Span> spans;
  spans.reserve(segs.size());
  switch (behavior) {
    case SplitBehavior::kRemoved:
      for (const auto& s : segs) {
        if (!s.match) spans.emplace_back(s.begin, s.end);
      }
      break;
    case SplitBehavior::kIsolated:
      for (const auto& s : segs) spans.emplace_back(s.begin, s.end);
      break;
    case SplitBehavior::kMergedWithPrevious: {
      // Only the first match of a run joins the text before it. With "a--b" and each dash a match,
      // the result is "a-", "-", "b".
      bool previous_match = false;
      for (const auto& s : segs) {
        if (s.match && !previous_match && !spans.empty()) {
          spans.back().second = s.end;
        } else {
          spans.emplace_back(s.begin, s.end);
        }
        previous_match = s.match;
      }
      break;
    }
    case SplitBehavior::kMergedWithNext: {
      bool previous_match = false;
      // Walks backwards so that a match can join the span after it, which is already in the list;
      // the reversal below restores text order. "a--b" gives "a", "-", "-b".
      for (size_t k = segs.size(); k-- > 0;) {
        const auto& s = segs[k];
        if (s.match && !previous_match && !spans.empty()) {
          spans.back().first = s.begin;
        } else {
          spans.emplace_back(s.begin, s.end);
        }
        previous_match = s.match;
      }
      std::reverse(spans.begin(), spans.end());
      break;
    }
    case SplitBehavior::kContiguous: {
      bool previous_match = false;
      for (const auto& s : segs) {
        // Joins neighbours with the same flag, so "a--b" gives "a", "--", "b". The empty check
        // matters when the text opens with a gap: the flag equals the initial false, but there is
        // no span to extend yet.
        if (s.match == previous_match && !spans.empty()) {
          spans.back().second = s.end;
        } else {
          spans.emplace_back(s.begin, s.end);
        }
        previous_match = s.match;
      }
      break;
    }
  }
  for (auto [b, e] : spans) {
    // A zero-length match yields an empty span, which must not become a piece.
    if (b == e) continue;
    // Only the span at offset 0 of an origin piece inherits the flag. If the leading segment was
    // removed, no result carries it.
    out.push_back(Piece{text.substr(b, e - b), piece.at_origin && b == 0});
  }
}

namespace {

// Applies `fn(piece, out)` to every piece.
template <class Fn>
void for_each_piece(std::vector<Piece>& pieces, Fn fn) {
  // The results are collected apart, because fn reads from pieces while the loop is still running.
  std::vector<Piece> out;
  out.reserve(pieces.size() * 2);
  for (const auto& p : pieces) fn(p, out);
  pieces.swap(out);
}

// One match per character that satisfies `pred`.
template <class Pred>
std::vector<Span> char_matches(const std::string& text, Pred pred) {
  std::vector<Span> m;
  size_t len = 0;
  for (size_t i = 0; i < text.size(); i += len) {
    if (pred(decode_utf8(text, i, &len))) m.emplace_back(i, i + len);
  }
  return m;
}

// For patterns fixed in the code, where a compile failure is a programming error and not bad
// input.
std::shared_ptr<const Regex> must_compile(const char* pattern) {
  auto r = Regex::compile(pattern);
  ZO_CHECK(r.ok());
  return std::move(r).value();
}

}  // namespace

void SplitPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    split_piece(p, pattern_.find_all(p.text), behavior_, invert_, out);
  });
}

ByteLevelPreTokenizer::ByteLevelPreTokenizer(bool add_prefix_space, bool use_regex)
    : add_prefix_space_(add_prefix_space), use_regex_(use_regex) {
  if (use_regex_) {
    // Compiled on first use and then shared by the instances; C++ makes the initialization of a
    // local static thread-safe.
    static const auto gpt2 =
        must_compile(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    regex_ = gpt2;
  }
}

void ByteLevelPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  if (add_prefix_space_ || use_regex_) {
    for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
      Piece q = p;
      // The prefix depends on the piece's own first byte and not on at_origin, so pieces from the
      // middle of the input get it too. An empty text becomes a single blank.
      if (add_prefix_space_ && (q.text.empty() || q.text[0] != ' ')) q.text.insert(0, " ");
      if (use_regex_) {
        split_piece(q, regex_->find_all(q.text), SplitBehavior::kIsolated, false, out);
      } else {
        out.push_back(std::move(q));
      }
    });
  }
  // Mapping comes after the split because the regex has to see the real blanks, letters and
  // digits; the byte-level alphabet replaces the blank with another character.
  for (auto& p : pieces) {
    std::string mapped;
    mapped.reserve(p.text.size() + p.text.size() / 4);
    append_byte_level(mapped, p.text);
    p.text.swap(mapped);
  }
}

MetaspacePreTokenizer::MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
    : replacement_(to_utf8(replacement)), scheme_(scheme), split_(split) {}

void MetaspacePreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  Pattern blank{" ", nullptr};
  Pattern rep{replacement_, nullptr};
  for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    // Blanks are replaced before the prefix test, so a text that began with a blank already starts
    // with the replacement and gets no second one. With kAlways and U+2581 written as _, "Hey you"
    // becomes "_Hey_you" and splits into "_Hey" and "_you".
    Piece q{blank.replace_all(p.text, replacement_), p.at_origin};
    bool starts = q.text.compare(0, replacement_.size(), replacement_) == 0;
    if (!starts && (scheme_ == PrependScheme::kAlways || (scheme_ == PrependScheme::kFirst && q.at_origin))) {
      q.text.insert(0, replacement_);
    }
    if (split_) {
      split_piece(q, rep.find_all(q.text), SplitBehavior::kMergedWithNext, false, out);
    } else if (!q.text.empty()) {
      out.push_back(std::move(q));
    }
  });
}

WhitespacePreTokenizer::WhitespacePreTokenizer() {
  static const auto re = must_compile(R"(\w+|[^\w\s]+)");
  regex_ = re;
}

void WhitespacePreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    // The regex matches the parts to keep, so invert marks the gaps as the matches and kRemoved
    // drops those.
    split_piece(p, regex_->find_all(p.text), SplitBehavior::kRemoved, true, out);
  });
}

void WhitespaceSplitPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    split_piece(p, char_matches(p.text, is_whitespace), SplitBehavior::kRemoved, false, out);
  });
}

void BertPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  WhitespaceSplitPreTokenizer().pre_tokenize(pieces);
  PunctuationPreTokenizer(SplitBehavior::kIsolated).pre_tokenize(pieces);
}

void PunctuationPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    split_piece(p, char_matches(p.text, is_punctuation), behavior_, false, out);
  });
}

void DigitsPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  auto behavior = individual_ ? SplitBehavior::kIsolated : SplitBehavior::kContiguous;
  for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    split_piece(p, char_matches(p.text, is_numeric), behavior, false, out);
  });
}

void CharDelimiterSplitPreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  char32_t d = delimiter_;
  for_each_piece(pieces, [&](const Piece& p, std::vector<Piece>& out) {
    split_piece(p, char_matches(p.text, [d](char32_t c) { return c == d; }), SplitBehavior::kRemoved, false, out);
  });
}

void SequencePreTokenizer::pre_tokenize(std::vector<Piece>& pieces) const {
  for (const auto& step : steps_) step->pre_tokenize(pieces);
}

}  // namespace zo::tokenizer
