// Small-operation latency benchmark: the element-wise work between the matrix products of a
// decode step (norms, activations, residual adds, rotary embedding, dtype changes) on one
// token of a 0.6B-geometry model, and softmax over a vocabulary and over attention scores. Each figure is one operation
// built and evaluated on its own, so it includes the graph and evaluation overhead a decode step pays per operation.
// A ten-operation activation chain is timed as separate nodes and compiled (one fused pass).
// Not a test; run by hand: build/tools/bench_ops

#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "array/array.h"
#include "array/eval.h"
#include "array/fast.h"
#include "array/ops.h"
#include "array/random.h"
#include "array/sorting.h"
#include "array/thread_pool.h"
#include "array/transforms.h"
#include "bench_util.h"
#include "tool_usage.h"

namespace {

using namespace zo::array;
using zo::tools::bench::best_time;

Array random_bf16(const Shape& shape, std::mt19937& rng) {
  std::vector<float> v(size_t(element_count(shape)));
  for (auto& f : v) f = std::uniform_real_distribution<float>(-2, 2)(rng);
  Array a = astype(Array::from_vector(v, shape), Dtype::Bfloat16);
  a.eval();
  return a;
}

// Microseconds per build + evaluation of `make()`.
double per_call_us(const std::function<Array()>& make) {
  const int reps = 200;
  const double t = best_time([&] {
    for (int i = 0; i < reps; ++i) make().eval();
  });
  return t / reps * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    return zo::tools::print_usage("usage: bench_ops (no options)\n", zo::tools::asks_for_help(argc, argv));
  }
  std::mt19937 rng(11);
  std::printf("threads: %d, load average: %.1f\n", num_threads(), zo::tools::bench::load_average());
  const Array h = random_bf16({1, 1, 1024}, rng), h2 = random_bf16({1, 1, 1024}, rng);
  const Array w = random_bf16({1024}, rng), wh = random_bf16({128}, rng);
  const Array gate = random_bf16({1, 1, 3072}, rng), up = random_bf16({1, 1, 3072}, rng);
  const Array q = random_bf16({1, 16, 1, 128}, rng), q_kv = random_bf16({1, 8, 1, 128}, rng);
  // A KV cache with room for 768 tokens holding 512, read as views (as a decode step does).
  const Array kc = random_bf16({1, 8, 768, 128}, rng), vc = random_bf16({1, 8, 768, 128}, rng);
  const Array kv_k = slice(kc, {0, 0, 0, 0}, {1, 8, 512, 128}), kv_v = slice(vc, {0, 0, 0, 0}, {1, 8, 512, 128});
  // A Qwen vocabulary's logits (the sampler's softmax) and unfused attention scores.
  const Array logits = astype(random_bf16({1, 151936}, rng), Dtype::Float32);
  const Array scores = astype(random_bf16({16, 64, 512}, rng), Dtype::Float32);
  const Array gate64 = random_bf16({64, 3072}, rng), up64 = random_bf16({64, 3072}, rng);
  // Eight rows of a batched decode step: hidden rows, per-head query and key rows at their own
  // positions, the MLP's gate and up products (float32 out of the products) and a residual.
  const Array h8 = random_bf16({8, 1, 1024}, rng), h8b = random_bf16({8, 1, 1024}, rng);
  const Array q8 = random_bf16({8, 16, 1, 128}, rng), k8 = random_bf16({8, 8, 1, 128}, rng);
  const Array gate8 = random_bf16({8, 1, 3072}, rng), up8 = random_bf16({8, 1, 3072}, rng);
  const Array gate8_f32 = astype(gate8, Dtype::Float32), h8_f32 = astype(h8, Dtype::Float32);
  const Array positions8 = Array::from_vector(std::vector<int32_t>{500, 37, 260, 511, 3, 128, 400, 77}, {8});
  eval({gate8_f32, h8_f32, positions8});
  // The tanh approximation of GELU times up, as ten element-wise operations (a Gemma MLP's
  // activation), run as separate nodes and as a compiled closure (one fused pass).
  auto scalar_bf16 = [](float v) {
    Array a = astype(Array::scalar(v), Dtype::Bfloat16);
    a.eval();
    return a;
  };
  const Array c0 = scalar_bf16(0.5f), c1 = scalar_bf16(1.0f), c2 = scalar_bf16(0.7978846f), c3 = scalar_bf16(0.044715f);
  const Closure gelu_mul = [=](const std::vector<Array>& in) {
    const Array& g = in[0];
    const Array s = add(g, multiply(c3, multiply(multiply(g, g), g)));
    return std::vector<Array>{multiply(multiply(multiply(c0, g), add(c1, tanh(multiply(c2, s)))), in[1])};
  };
  const Closure gelu_mul_compiled = compile(gelu_mul, true);
  struct Case {
    const char* name;
    std::function<Array()> make;
  };
  const std::vector<Case> cases = {
      {"rms_norm [1,1024] bf16", [&] { return fast::rms_norm(h, w, 1e-6f); }},
      {"rms_norm per head [1,16,1,128]", [&] { return fast::rms_norm(q, wh, 1e-6f); }},
      {"add [1,1024] bf16", [&] { return add(h, h2); }},
      {"sigmoid [1,3072] bf16", [&] { return sigmoid(gate); }},
      {"multiply [1,3072] bf16", [&] { return multiply(gate, up); }},
      {"silu(gate) * up [1,3072] bf16", [&] { return multiply(multiply(gate, sigmoid(gate)), up); }},
      {"gelu(gate) * up [1,3072] bf16",
       [&] {
         return gelu_mul({gate, up})[0];
       }},
      {"  compiled (fused)",
       [&] {
         return gelu_mul_compiled({gate, up})[0];
       }},
      {"gelu(gate) * up [64,3072] bf16",
       [&] {
         return gelu_mul({gate64, up64})[0];
       }},
      {"  compiled (fused)",
       [&] {
         return gelu_mul_compiled({gate64, up64})[0];
       }},
      {"astype bf16 -> f32 [1,3072]", [&] { return astype(gate, Dtype::Float32); }},
      {"rms_norm [8,1,1024] bf16", [&] { return fast::rms_norm(h8, w, 1e-6f); }},
      {"rms_norm per head [8,16,1,128]", [&] { return fast::rms_norm(q8, wh, 1e-6f); }},
      {"rms_norm per head [8,8,1,128]", [&] { return fast::rms_norm(k8, wh, 1e-6f); }},
      {"astype f32 -> bf16 [8,1,3072]", [&] { return astype(gate8_f32, Dtype::Bfloat16); }},
      {"astype bf16 -> f32 [8,1,1024]", [&] { return astype(h8, Dtype::Float32); }},
      {"add [8,1,1024] f32", [&] { return add(h8_f32, h8_f32); }},
      {"add [8,1,1024] bf16", [&] { return add(h8, h8b); }},
      {"residual add [8,1,1024] f32 + bf16 through its casts",
       [&] { return astype(add(h8_f32, astype(h8b, Dtype::Float32)), Dtype::Bfloat16); }},
      {"silu_mul [8,1,3072] bf16", [&] { return fast::silu_mul(gate8, up8); }},
      {"silu_mul [8,1,3072] through a pending f32 -> bf16 cast",
       [&] { return fast::silu_mul(astype(gate8_f32, Dtype::Bfloat16), up8); }},
      {"rope [8,16,1,128] at 8 positions", [&] { return fast::rope(q8, 128, false, 1e6f, 1.0f, positions8); }},
      {"rope [8,8,1,128] at 8 positions", [&] { return fast::rope(k8, 128, false, 1e6f, 1.0f, positions8); }},
      {"rope [1,16,1,128] offset 500", [&] { return fast::rope(q, 128, false, 1e6f, 1.0f, 500); }},
      {"kv cache write [1,8,1,128] into 768",
       [&] {
         // The cache buffer is replaced by its update each time, as the KV cache does; the
         // update writes in place when nothing else holds the buffer.
         static Array cache = zeros({1, 8, 768, 128}, Dtype::Bfloat16);
         static int pos = 0;
         pos = (pos + 1) % 768;
         Array next = slice_update(cache, q_kv, {0, 0, pos, 0}, {1, 8, pos + 1, 128}, {1, 1, 1, 1});
         cache = Array();
         next.eval();
         cache = next;
         return next;
       }},
      {"attention over 512 cached, cold cache",
       [&] {
         // Every layer has its own cache: cycle through more than the caches hold.
         static std::vector<std::pair<Array, Array>> caches = [&] {
           std::vector<std::pair<Array, Array>> c;
           for (int i = 0; i < 40; ++i) {
             const Array k = random_bf16({1, 8, 768, 128}, rng), v = random_bf16({1, 8, 768, 128}, rng);
             c.emplace_back(slice(k, {0, 0, 0, 0}, {1, 8, 512, 128}), slice(v, {0, 0, 0, 0}, {1, 8, 512, 128}));
           }
           return c;
         }();
         static size_t next = 0;
         const auto& [k, v] = caches[next++ % caches.size()];
         return fast::scaled_dot_product_attention(q, k, v, 0.088f, "");
       }},
      {"softmax [1,151936] f32 (sampling)", [&] { return softmax(logits, -1); }},
      {"argpartition [1,151936] f32 at -512", [&] { return argpartition(logits, -512, -1); }},
      {"categorical [1,151936] f32", [&] { return random::categorical(logits); }},
      {"softmax [16,64,512] f32 precise", [&] { return softmax(scores, -1, true); }},
      {"attention 16/8 heads over 512 cached",
       [&] { return fast::scaled_dot_product_attention(q, kv_k, kv_v, 0.088f, ""); }},
  };
  std::printf("%-34s %10s\n", "operation", "us/call");
  for (const auto& c : cases) std::printf("%-34s %10.2f\n", c.name, per_call_us(c.make));
  return 0;
}
