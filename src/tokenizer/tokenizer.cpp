#include "tokenizer/tokenizer.h"

#include <algorithm>

#include "tokenizer/unicode.h"

namespace zo::tokenizer {

std::shared_ptr<const Tokenizer> Tokenizer::create(Parts parts) {
  return std::shared_ptr<const Tokenizer>(new Tokenizer(std::move(parts)));
}

Tokenizer::Tokenizer(Parts parts) : parts_(std::move(parts)) {
  // Ids as the reference library assigns them when it adds the tokens in order: a text already
  // known keeps its id, a new one takes the next id after the vocabulary and the tokens so far.
  // (Well-formed files list exactly these ids.)
  {
    std::unordered_map<std::string, uint32_t> seen;
    std::vector<AddedToken> kept;
    const uint64_t vocab = parts_.model->vocab_size();
    std::optional<uint64_t> max_id;
    for (auto& t : parts_.added_tokens) {
      if (t.content.empty()) continue;
      if (auto it = seen.find(t.content); it != seen.end()) {
        t.id = it->second;
      } else if (auto id = parts_.model->token_to_id(t.content)) {
        t.id = *id;
      } else if (!max_id) {
        t.id = static_cast<uint32_t>(vocab);
      } else {
        t.id = static_cast<uint32_t>(*max_id >= vocab || vocab == 0 ? *max_id + 1 : vocab);
      }
      max_id = std::max<uint64_t>(max_id.value_or(0), t.id);
      seen.emplace(t.content, t.id);
      kept.push_back(std::move(t));
    }
    parts_.added_tokens = std::move(kept);
  }
  std::vector<std::string> raw_texts, norm_texts;
  std::vector<const AddedToken*> raw_tokens, norm_tokens;
  for (const auto& t : parts_.added_tokens) {
    added_ids_[t.content] = t.id;
    added_by_id_[t.id] = &t;
    if (t.special) special_.insert(t.content);
    if (t.normalized && parts_.normalizer) {
      // Matched in normalised text, so looked for in its normalised form.
      std::string n = t.content;
      parts_.normalizer->normalize(n);
      if (n != t.content) decode_texts_[t.id] = n;
      norm_texts.push_back(std::move(n));
      norm_tokens.push_back(&t);
    } else if (t.normalized) {
      norm_texts.push_back(t.content);
      norm_tokens.push_back(&t);
    } else {
      raw_texts.push_back(t.content);
      raw_tokens.push_back(&t);
    }
  }
  raw_matcher_.build(raw_texts, raw_tokens);
  normalized_matcher_.build(norm_texts, norm_tokens);
}

base::Result<std::vector<uint32_t>> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  ZO_TRY(auto ids, encode_unpadded(text, add_special_tokens));
  if (parts_.padding) pad(ids, parts_.padding->fixed_length.value_or(ids.size()));
  return ids;
}

base::Result<std::vector<uint32_t>> Tokenizer::encode_with_literal_ranges(std::string_view text,
                                                                          bool add_special_tokens,
                                                                          std::span<const TextRange> literal) const {
  ZO_TRY(auto ids, encode_unpadded(text, add_special_tokens, literal));
  if (parts_.padding) pad(ids, parts_.padding->fixed_length.value_or(ids.size()));
  return ids;
}

// Answers whether any of a set of ranges overlaps [begin, end) (r.begin < end && begin < r.end),
// in logarithmic time: a rendered long conversation has thousands of content ranges and as many
// control tokens, and a scan of every range per token made encoding it quadratic.
class RangeIndex {
 public:
  explicit RangeIndex(std::span<const TextRange> ranges) {
    std::vector<TextRange> sorted(ranges.begin(), ranges.end());
    std::sort(sorted.begin(), sorted.end(), [](const TextRange& a, const TextRange& b) { return a.begin < b.begin; });
    starts_.reserve(sorted.size());
    max_ends_.reserve(sorted.size());
    size_t max_end = 0;
    for (const TextRange& r : sorted) {
      max_end = std::max(max_end, r.end);
      starts_.push_back(r.begin);
      max_ends_.push_back(max_end);
    }
  }

  bool empty() const { return starts_.empty(); }

  // The ranges that start before `end` are a prefix of the sorted order; one of them overlaps
  // when the furthest end among them lies beyond `begin`.
  bool overlaps(size_t begin, size_t end) const {
    const size_t n = static_cast<size_t>(std::lower_bound(starts_.begin(), starts_.end(), end) - starts_.begin());
    return n > 0 && max_ends_[n - 1] > begin;
  }

 private:
  std::vector<size_t> starts_;    // range starts, ascending
  std::vector<size_t> max_ends_;  // max_ends_[k]: the furthest end of the first k + 1 ranges
};

base::Result<std::vector<std::vector<uint32_t>>> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                                                         bool add_special_tokens) const {
  std::vector<std::vector<uint32_t>> out;
  out.reserve(texts.size());
  size_t longest = 0;
  for (std::string_view text : texts) {
    ZO_TRY(auto ids, encode_unpadded(text, add_special_tokens));
    longest = std::max(longest, ids.size());
    out.push_back(std::move(ids));
  }
  if (parts_.padding) {
    for (auto& ids : out) pad(ids, parts_.padding->fixed_length.value_or(longest));
  }
  return out;
}

void Tokenizer::pad(std::vector<uint32_t>& ids, size_t length) const {
  const Padding& p = *parts_.padding;
  if (p.multiple_of > 0 && length % p.multiple_of != 0) {
    length += p.multiple_of - length % p.multiple_of;
  }
  if (ids.size() >= length) return;
  size_t n = length - ids.size();
  ids.insert(p.on_left ? ids.begin() : ids.end(), n, p.pad_id);
}

std::vector<Segment> Tokenizer::segments_of(std::string_view text, const RangeIndex& literal_index) const {
  std::vector<Segment> segments = raw_matcher_.split(text);
  if (literal_index.empty()) return segments;
  // Special tokens inside literal ranges become text again, merged with the text around them
  // so that pre-tokenisation sees the same run it would without the match.
  std::vector<Segment> merged;
  merged.reserve(segments.size());
  for (Segment seg : segments) {
    if (seg.id) {
      // The match itself, without white space swallowed by lstrip/rstrip.
      const AddedToken& tok = *added_by_id_.at(*seg.id);
      size_t at = seg.begin + text.substr(seg.begin, seg.end - seg.begin).find(tok.content);
      if (tok.special && literal_index.overlaps(at, at + tok.content.size())) seg.id.reset();
    }
    if (!seg.id && !merged.empty() && !merged.back().id && merged.back().end == seg.begin) {
      merged.back().end = seg.end;
    } else {
      merged.push_back(seg);
    }
  }
  return merged;
}

base::Status Tokenizer::encode_run(std::string_view raw, bool at_origin, bool in_literal,
                                   std::vector<uint32_t>& ids) const {
  std::string part(raw);
  if (parts_.normalizer) parts_.normalizer->normalize(part);
  if (normalized_matcher_.empty()) return encode_text(part, at_origin, ids);
  // Normalised offsets do not map back to the input, so a text run that touches a literal
  // range keeps none of its special normalised-token matches.
  for (const Segment& sub : normalized_matcher_.split(part)) {
    if (sub.id && !(in_literal && added_by_id_.at(*sub.id)->special)) {
      ids.push_back(*sub.id);
    } else {
      ZO_RETURN_IF_ERROR(
          encode_text(std::string_view(part).substr(sub.begin, sub.end - sub.begin), at_origin && sub.begin == 0, ids));
    }
  }
  return {};
}

namespace {

// Where a window of the text run [begin, end) that starts at `begin` ends: at most `window`
// bytes on, just after a line break that a non-blank character follows (where the usual
// pre-tokenizers cut anyway), else before a space that follows a non-blank character, else at
// a character boundary.
size_t count_window_end(std::string_view text, size_t begin, size_t end, size_t window) {
  if (end - begin <= window) return end;
  const size_t limit = begin + window;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (size_t at = limit; at > begin + window / 2; --at) {
    if (text[at - 1] == '\n' && !blank(text[at])) return at;
  }
  for (size_t at = limit; at > begin + window / 2; --at) {
    if (text[at] == ' ' && !blank(text[at - 1])) return at;
  }
  size_t at = limit;
  while (at > begin + 1 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

}  // namespace

base::Result<std::optional<size_t>> Tokenizer::count_ids_up_to(std::string_view text,
                                                               std::span<const TextRange> literal, size_t cap,
                                                               size_t window_bytes) const {
  if (parts_.truncation) {
    // Truncation keeps the encoding within its length whatever the text: the exact count.
    ZO_TRY(std::vector<uint32_t> ids, encode_unpadded(text, false, literal));
    return ids.size() > cap ? std::optional<size_t>() : std::optional<size_t>(ids.size());
  }
  if (!is_valid_utf8(text)) return base::err("the text is not valid UTF-8");
  const RangeIndex literal_index(literal);
  size_t count = 0;
  size_t cuts = 0;
  std::vector<uint32_t> window_ids;
  for (const Segment& seg : segments_of(text, literal_index)) {
    if (seg.id) {
      ++count;
      continue;
    }
    for (size_t at = seg.begin; at < seg.end;) {
      const size_t end = count_window_end(text, at, seg.end, std::max<size_t>(window_bytes, 16));
      window_ids.clear();
      const bool in_literal = !literal_index.empty() && literal_index.overlaps(at, end);
      ZO_RETURN_IF_ERROR(encode_run(text.substr(at, end - at), at == 0, in_literal, window_ids));
      count += window_ids.size();
      if (end < seg.end) ++cuts;
      if (count > cap && count - cap > kCountSlackPerCut * cuts) return std::optional<size_t>();
      at = end;
    }
  }
  return std::optional<size_t>(count);
}

base::Result<std::vector<uint32_t>> Tokenizer::encode_unpadded(std::string_view text, bool add_special_tokens,
                                                               std::span<const TextRange> literal) const {
  if (!is_valid_utf8(text)) return base::err("the text is not valid UTF-8");
  std::vector<uint32_t> ids;
  ids.reserve(text.size() / 3 + 4);
  const RangeIndex literal_index(literal);
  for (const Segment& seg : segments_of(text, literal_index)) {
    if (seg.id) {
      ids.push_back(*seg.id);
      continue;
    }
    const bool in_literal = !literal_index.empty() && literal_index.overlaps(seg.begin, seg.end);
    ZO_RETURN_IF_ERROR(encode_run(text.substr(seg.begin, seg.end - seg.begin), seg.begin == 0, in_literal, ids));
  }
  bool add = add_special_tokens && parts_.post_processor;
  if (parts_.truncation) {
    size_t added = add ? parts_.post_processor->added_count() : 0;
    size_t max = parts_.truncation->max_length > added ? parts_.truncation->max_length - added : 0;
    if (ids.size() > max) {
      if (parts_.truncation->from_left) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max));
      } else {
        ids.resize(max);
      }
    }
  }
  if (add) parts_.post_processor->process(ids);
  return ids;
}

base::Status Tokenizer::encode_text(std::string_view text, bool at_origin, std::vector<uint32_t>& ids) const {
  if (text.empty()) return {};
  if (!parts_.pre_tokenizer) return parts_.model->tokenize(text, ids);
  std::vector<Piece> pieces;
  pieces.push_back(Piece{std::string(text), at_origin});
  parts_.pre_tokenizer->pre_tokenize(pieces);
  for (const auto& p : pieces) ZO_RETURN_IF_ERROR(parts_.model->tokenize(p.text, ids));
  return {};
}

base::Result<std::string> Tokenizer::decode(std::span<const uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (uint32_t id : ids) {
    if (auto it = added_by_id_.find(id); it != added_by_id_.end()) {
      if (skip_special_tokens && it->second->special) continue;
      // A token matched after normalisation is decoded in its normalised form, the form the
      // decoder chain expects (a byte-level normaliser's stand-in characters, say).
      auto normalized = decode_texts_.find(id);
      tokens.push_back(normalized != decode_texts_.end() ? normalized->second : it->second->content);
    } else if (const std::string* t = parts_.model->id_to_token(id)) {
      tokens.push_back(*t);
    }
  }
  if (parts_.decoder) {
    parts_.decoder->decode_chain(tokens);
    std::string out;
    for (const auto& t : tokens) out += t;
    return out;
  }
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

std::optional<uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (auto it = added_ids_.find(token); it != added_ids_.end()) return it->second;
  return parts_.model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(uint32_t id) const {
  if (auto it = added_by_id_.find(id); it != added_by_id_.end()) return it->second->content;
  if (const std::string* t = parts_.model->id_to_token(id)) return *t;
  return std::nullopt;
}

size_t Tokenizer::vocab_size() const {
  size_t n = parts_.model->vocab_size();
  for (const auto& t : parts_.added_tokens) {
    if (!parts_.model->token_to_id(t.content)) ++n;
  }
  return n;
}

}  // namespace zo::tokenizer
