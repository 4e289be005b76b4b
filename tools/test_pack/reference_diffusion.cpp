// The block-diffusion procedure reference: every step spelled out over host vectors.
#include "test_pack/reference_diffusion.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>

namespace zo::tools {
namespace {

std::uint64_t xorshift(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

double step_temperature(const RefDiffusionSettings& s, std::uint64_t done) {
  const double frac = static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(s.max_steps, 1));
  double t = s.temperature_start + frac * (s.temperature_end - s.temperature_start);
  if (s.exponential_schedule) {
    if (s.temperature_start <= 0) {
      t = s.temperature_end;
    } else if (s.temperature_end > 0) {
      t = s.temperature_start * std::pow(s.temperature_end / s.temperature_start, frac);
    }
  }
  return std::isnan(t) ? 0.0001 : std::max(t, 0.0001);
}

}  // namespace

RefDiffusionBlock reference_diffusion_block(const RefDiffusionSettings& s, std::uint32_t vocab, std::uint64_t rng_state,
                                            const RefCanvasLogits& logits,
                                            const std::vector<std::vector<double>>* table) {
  const std::size_t c = s.canvas;
  RefDiffusionBlock b;
  std::vector<std::uint32_t> canvas(c);
  for (auto& t : canvas) t = static_cast<std::uint32_t>(xorshift(rng_state) % vocab);
  std::vector<std::uint32_t> prediction;
  std::uint64_t stable = 0;
  double mean_entropy = std::numeric_limits<float>::max(), previous = mean_entropy;
  b.min_mean_entropy = mean_entropy;
  double acceptance_rate = 1.0;
  std::optional<std::vector<std::vector<double>>> sc;
  while (!b.converged && b.steps < s.max_steps) {
    const double temp = step_temperature(s, b.steps);
    const bool check = s.check_interval == 0 || b.steps % s.check_interval == 0;
    b.canvases.push_back(canvas);
    const std::vector<std::vector<double>> rows = logits(canvas, sc ? &*sc : nullptr);
    std::vector<std::uint32_t> pred(c);
    std::vector<double> entropy(c), chosen(c);
    std::vector<std::vector<double>> probs(c);
    for (std::size_t i = 0; i < c; ++i) {
      std::vector<double>& p = probs[i] = rows[i];
      if (std::fabs(temp - 1.0) > 1e-6) {
        for (double& x : p) x /= temp;
      }
      const double top = *std::max_element(p.begin(), p.end());
      double total = 0;
      for (double& x : p) total += (x = std::exp(x - top));
      for (double& x : p) x /= total;
      pred[i] = static_cast<std::uint32_t>(std::max_element(p.begin(), p.end()) - p.begin());
      chosen[i] = p[pred[i]];
      for (double x : p) entropy[i] -= x * std::log(x + 1e-10);
    }
    std::vector<bool> accepted(c, false);
    if (s.confidence_sampler) {
      for (std::size_t i = 0; i < c; ++i) accepted[i] = chosen[i] >= s.confidence_threshold;
    } else {
      std::vector<std::size_t> order(c);
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t z) { return entropy[a] < entropy[z]; });
      double running = 0;
      for (std::size_t k = 0; k < c; ++k) {
        running += entropy[order[k]];
        accepted[order[k]] = k == 0 || running <= s.entropy_bound;
      }
    }
    for (std::size_t i = 0; i < c; ++i) {
      const auto noise = static_cast<std::uint32_t>(xorshift(rng_state) % vocab);
      canvas[i] = accepted[i] ? pred[i] : noise;
    }
    if (check) {
      const double rate = acceptance_rate = static_cast<double>(std::count(accepted.begin(), accepted.end(), true)) / c;
      const bool changed = prediction.empty() || prediction != pred;
      b.min_acceptance_rate = std::min(b.min_acceptance_rate, rate);
      stable = changed ? 0 : stable + 1;
      previous = mean_entropy;
      mean_entropy = std::accumulate(entropy.begin(), entropy.end(), 0.0) / c;
      b.min_mean_entropy = std::min(b.min_mean_entropy, mean_entropy);
      b.acceptance = b.steps != 0 && 1.0 - rate < s.acceptance_rate_threshold;
      b.strict = mean_entropy < s.entropy_threshold && stable >= s.convergence_steps;
      b.plateau = std::fabs(previous - mean_entropy) < s.entropy_plateau_delta && b.steps > 7;
      b.converged = b.acceptance || b.strict || b.plateau;
    }
    prediction = pred;
    if (s.self_conditioning && table != nullptr && !b.converged && acceptance_rate < s.sc_skip_acceptance_rate) {
      const std::size_t hidden = (*table)[0].size();
      sc.emplace(c, std::vector<double>(hidden, 0.0));
      for (std::size_t i = 0; i < c; ++i) {
        for (std::size_t v = 0; v < vocab; ++v) {
          for (std::size_t h = 0; h < hidden; ++h) (*sc)[i][h] += probs[i][v] * (*table)[v][h];
        }
      }
    }
    ++b.steps;
  }
  b.tokens = prediction.empty() ? canvas : prediction;
  b.rng_state = rng_state;
  return b;
}

}  // namespace zo::tools
