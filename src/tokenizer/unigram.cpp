/*
 * Turns scored pieces into a byte trie, a score table and a text lookup that share one id per
 * piece, then uses them to split text into the best-scoring tokens. Building happens once in the
 * factory, which hands out a const object, and tokenizing only reads it. Tokenizing makes a
 * forward pass that fills a table of best scores per byte offset, a backward pass that recovers
 * the chosen spans, and a final pass that turns each span's text into ids.
 */
#include "tokenizer/unigram.h"

#include <algorithm>

#include "tokenizer/unicode.h"

namespace zo::tokenizer {

base::Result<std::shared_ptr<const Unigram>> Unigram::create(std::vector<std::pair<std::string, double>> pieces,
                                                             std::optional<uint32_t> unk_id, bool byte_fallback) {
  if (unk_id) {
    if (pieces.empty()) return base::err("the unigram vocabulary is empty");
    if (*unk_id >= pieces.size()) {
      return base::err("unk_id " + std::to_string(*unk_id) + " is outside the vocabulary");
    }
  }
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Unigram> u(new Unigram());
  u->unk_id_ = unk_id;
  u->byte_fallback_ = byte_fallback;
  u->trie_.emplace_back();
  double min_score = 0;
  for (size_t id = 0; id < pieces.size(); ++id) {
    auto& [text, score] = pieces[id];
    min_score = id == 0 ? score : std::min(min_score, score);
    // Pushed for empty texts too, so that scores_ stays indexed by id.
    u->scores_.push_back(score);
    if (!text.empty()) {
      int node = 0;
      for (unsigned char b : text) {
        int next = u->child(node, b);
        if (next < 0) {
          next = static_cast<int>(u->trie_.size());
          auto& ch = u->trie_[node].children;
          // Inserts at the sorted place that child() relies on. Node 0 is the root and never a
          // child, so the key (b, 0) sorts before any stored (b, node). The insert must precede
          // emplace_back, which may reallocate trie_ and leave ch dangling.
          ch.insert(std::lower_bound(ch.begin(), ch.end(), std::make_pair(b, 0)), std::make_pair(b, next));
          u->trie_.emplace_back();
        }
        node = next;
      }
      // When a text occurs twice, the later id replaces the earlier one here.
      u->trie_[node].id = static_cast<int>(id);
    }
    u->vocab_.add(std::move(text), static_cast<uint32_t>(id));
  }
  // An unknown character costs 10 more than the worst piece: with a lowest score of -12 it scores
  // -22.
  u->unk_score_ = min_score - 10.0;
  return std::shared_ptr<const Unigram>(std::move(u));
}

int Unigram::child(int node, unsigned char byte) const {
  const auto& ch = trie_[node].children;
  auto it = std::lower_bound(ch.begin(), ch.end(), std::make_pair(byte, 0));
  return it != ch.end() && it->first == byte ? it->second : -1;
}

base::Status Unigram::tokenize(std::string_view piece, std::vector<uint32_t>& ids) const {
  if (piece.empty()) return {};
  // best[e]: the best segmentation of piece[0, e): its score, the start of its last token and
  // that token's id.
  struct Best {
    double score = 0;
    int start = -1;
    uint32_t id = 0;
  };
  std::vector<Best> best(piece.size() + 1);
  best[0].start = 0;
  size_t len = 0;
  // Starts advance by whole characters. Each boundary has been reached by then, through a
  // one-character piece or the unknown edge below, so best[start] is set.
  for (size_t start = 0; start < piece.size(); start += len) {
    len = std::min(utf8_len(static_cast<unsigned char>(piece[start])), piece.size() - start);
    double base = best[start].score;
    bool has_single = false;
    int node = 0;
    for (size_t end = start; end < piece.size(); ++end) {
      node = child(node, static_cast<unsigned char>(piece[end]));
      if (node < 0) break;
      int id = trie_[node].id;
      // This node is only a prefix of longer pieces, so the walk goes on.
      if (id < 0) continue;
      Best& target = best[end + 1];
      double score = base + scores_[id];
      // The strict comparison keeps the earlier start on a tie. With ab at -2 and a and b at -1
      // each, "ab" stays one token.
      if (target.start < 0 || score > target.score) {
        target = Best{score, static_cast<int>(start), static_cast<uint32_t>(id)};
      }
      if (end + 1 - start == len) has_single = true;
    }
    if (!has_single) {
      if (!unk_id_)
        return base::err("the text has a character the unigram model cannot encode and the model has no unk_id");
      Best& target = best[start + len];
      double score = base + unk_score_;
      if (target.start < 0 || score > target.score) {
        target = Best{score, static_cast<int>(start), *unk_id_};
      }
    }
  }
  // Walk back from the end; runs of unknown tokens are fused into one piece of text.
  std::vector<std::pair<size_t, size_t>> spans;  // reversed
  std::vector<bool> is_unk;
  for (size_t end = piece.size(); end > 0;) {
    const Best& b = best[end];
    size_t start = static_cast<size_t>(b.start);
    bool unk = unk_id_ && b.id == *unk_id_;
    // Spans are collected right to left, so fusing moves the start of the last one back.
    if (unk && !is_unk.empty() && is_unk.back()) {
      spans.back().first = start;
    } else {
      spans.emplace_back(start, end);
      is_unk.push_back(unk);
    }
    end = start;
  }
  for (size_t k = spans.size(); k-- > 0;) {
    std::string_view text = piece.substr(spans[k].first, spans[k].second - spans[k].first);
    if (auto id = vocab_.find(text)) {
      ids.push_back(*id);
      continue;
    }
    // All or nothing: if one byte has no token, the sizes differ and the whole run becomes a
    // single unknown id.
    if (byte_fallback_) {
      std::vector<uint32_t> bytes;
      for (unsigned char c : text) {
        auto id = vocab_.find(byte_token(c));
        if (!id) break;
        bytes.push_back(*id);
      }
      if (bytes.size() == text.size()) {
        ids.insert(ids.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    if (!unk_id_) return base::err("encountered an unknown token but the unigram model has no unk_id");
    ids.push_back(*unk_id_);
  }
  return {};
}

}  // namespace zo::tokenizer
