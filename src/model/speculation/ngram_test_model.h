// A deterministic stand-in for the target model of the n-gram road, for tests.
#pragma once

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "mlx_sys/ops.h"
#include "model/speculation/ngram_verify.h"

namespace zo::model::ngram_testing {

using mlx_sys::MlxArray;

constexpr std::uint32_t kVocab = 12;

// A deterministic stand-in for the target: the logits after a cache position depend on every
// token up to it. The favoured next token is a function of the last two tokens (so n-gram
// drafts are often right), but a hash of the whole prefix sometimes moves it (so some drafts
// are wrong).
class FakeModel : public NgramTargetModel {
 public:
  explicit FakeModel(bool linear, std::uint64_t salt = 0) : linear_(linear), salt_(salt) {}

  std::vector<float> row_after(const std::vector<std::uint32_t>& prefix) const {
    std::uint64_t h = 1469598103934665603ull ^ salt_;
    for (std::uint32_t t : prefix) h = (h ^ t) * 1099511628211ull;
    std::mt19937 gen(static_cast<std::uint32_t>(h ^ (h >> 32)));
    std::vector<float> row(kVocab);
    for (float& l : row) l = std::uniform_real_distribution<float>(-1.0f, 1.0f)(gen);
    std::size_t n = prefix.size();
    std::uint32_t a = n > 0 ? prefix[n - 1] : 0, b = n > 1 ? prefix[n - 2] : 0;
    std::uint32_t fav = (a * 3 + b + 1) % kVocab;
    if (h % 7 == 0) fav = (fav + 5) % kVocab;
    row[fav] += 4.0f;
    return row;
  }

  std::uint32_t cache_len() const override { return static_cast<std::uint32_t>(live().size()); }
  MlxArray forward(std::span<const std::uint32_t> tokens, bool last_row_only) override {
    std::vector<float> out;
    for (std::uint32_t t : tokens) {
      live().push_back(t);
      std::vector<float> r = row_after(live());
      out.insert(out.end(), r.begin(), r.end());
    }
    ++forwards;
    MlxArray a = MlxArray::from_f32_slice(out);
    std::int32_t rows = static_cast<std::int32_t>(tokens.size());
    a = mlx_sys::ops::reshape(a, {rows, static_cast<std::int32_t>(kVocab)});
    if (last_row_only) a = mlx_sys::ops::slice(a, {rows - 1, 0}, {rows, static_cast<std::int32_t>(kVocab)}, {1, 1});
    return a;
  }
  void forward_fill(std::span<const std::uint32_t> tokens) override {
    live().insert(live().end(), tokens.begin(), tokens.end());
  }
  void trim_to(std::uint32_t len) override {
    // A linear-attention model's live cache cannot be trimmed; only the clone may be.
    if (linear_ && !clone_) illegal_trims++;
    live().resize(std::min<std::size_t>(len, live().size()));
  }
  bool has_linear_attention() const override { return linear_; }
  void begin_clone() override { clone_ = cache; }
  void adopt_clone() override {
    cache = *clone_;
    clone_.reset();
  }
  void drop_clone() override { clone_.reset(); }

  std::vector<std::uint32_t> cache;
  int forwards = 0;
  int illegal_trims = 0;

 private:
  std::vector<std::uint32_t>& live() { return clone_ ? *clone_ : cache; }
  const std::vector<std::uint32_t>& live() const { return clone_ ? *clone_ : cache; }
  bool linear_;
  std::uint64_t salt_;
  std::optional<std::vector<std::uint32_t>> clone_;
};

}  // namespace zo::model::ngram_testing
