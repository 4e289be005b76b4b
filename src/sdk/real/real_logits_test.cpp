// The engine on a real hub checkpoint against the model's reference implementation
// (transformers, float32 on the CPU; tools/reference/llm_reference.py wrote testdata/).
//
// The checkpoint is taken from the hub cache as a user's download leaves it and converted on the
// engine's first load (a temporary hub folder of links, so the cache is never written). Greedy
// generation runs through the engine session, the user's path; the teacher-forced logits run the
// loaded model's forward step by step over the reference's own continuation.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/python_client.h"
#include "base/temp_dir.h"
#include "sdk/real/real_model_test_util.h"
#include "sdk/session.h"

namespace zo::sdk {
namespace {

using namespace real_testing;

struct RealModel {
  const char* repo;
  const char* commit;  // as in scripts/real-models.txt
  const char* reference;
};
constexpr RealModel kSmolLm2 = {"HuggingFaceTB/SmolLM2-135M-Instruct", "12fd25f77366fa6b3b4b768ec3050bf629380bac",
                                "smollm2-135m-instruct.json"};

// The largest difference allowed between an engine logit (bf16 weights as the checkpoint stores
// them) and the float32 reference's, over the reference's top-20 ids of every step; steps whose
// reference top-2 margin is within it are near ties the engine may break either way. The engine
// rounds activations to bf16 between operations (8 significant bits, a relative step of 2^-8 =
// 0.4%), and the hidden state that reaches the LM head has gone through 30 layers of such
// roundings, so logits of magnitude 10 to 30 move by a few tenths: measured over the 256 steps of
// the four prompts the largest difference is 0.77 (the chat prompt; 0.37 to 0.45 on the others).
// Planted faults move them by 3 to 40 (PlantedFaultsBreakAgreement).
constexpr double kBf16LogitTolerance = 1.0;
// The mean KL divergence (reference || engine) per step, in nats: measured 5.4e-4 to 7.9e-4 per
// prompt for bf16; the planted faults give 2.9e-3 (decode position one ahead) to 20 (a dropped
// norm), and a decode position one off gives 1.4e-3 to 1.1e-2 across the four prompts.
constexpr double kBf16MeanKl = 1.5e-3;

// Teacher-forced top-1 agreement of the 4-bit affine (group 64) form over all steps. Quantising
// every projection and the tied embedding of a model this small moves its logits by several
// units: the engine agrees on 184 of 256 steps (72%, mean KL 0.31); transformers itself, run on
// the same checkpoint with min/max 4-bit rounding of the same groups, agrees on 171 (67%, KL
// 0.36). A broken quantised path (wrong group size, bits or nibble order) agrees on almost none.
constexpr double kAffine4Top1Floor = 0.6;
// The 4-bit form against the reference run on the same round trip of the weights. A prompt of
// fewer than 32 tokens is prefilled on the exact quantised products and agrees as closely as the
// bf16 model does (largest difference 0.30 to 0.68, mean KL 5.3e-4 to 7.1e-4); a longer prefill
// runs its products on int8 activations (ZO_MLX_INT8_PREFILL_ROWS), and the prompt's cache then
// carries their error into every step: on the 42-token chat prompt the largest difference is 2.28
// and the mean KL 7.6e-3 (0.48 and 9.0e-4 with the int8 prefill off).
constexpr double kAffine4LogitTolerance = 3.0;
constexpr double kAffine4MeanKl = 1.5e-2;

EngineSessionConfig session_config(const fs::path& dir) {
  PreviewSessionConfigRequest req;
  req.mlx_model_artifacts_dir = dir;
  auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
  EXPECT_TRUE(cfg.ok());
  return std::move(cfg).value();
}

// One real model, converted and loaded once for all tests of a process.
struct Loaded {
  std::unique_ptr<base::TempDir> dir;
  ReferenceFile reference;
  std::optional<EngineSession> session;  // the session whose first load converted the folder
  EngineModel model;                     // the converted model, loaded again for the forward checks
};

// Converts the folder as the engine session's first load does, then loads the converted model.
base::Result<Loaded> convert_and_load(std::unique_ptr<base::TempDir> dir, ReferenceFile reference) {
  Loaded l{std::move(dir), std::move(reference), std::nullopt, {}};
  const fs::path manifest = l.dir->path() / "model-manifest.json";
  if (fs::exists(manifest)) return base::err(manifest.string() + " exists before the first load");
  auto session = EngineSession::create(session_config(l.dir->path()));
  if (!session.ok()) return base::err(session.error().message());
  if (!fs::exists(manifest)) return base::err("the first load wrote no " + manifest.string());
  l.session.emplace(std::move(session).value());
  ZO_TRY(l.model, load_engine_model(l.dir->path()));
  return l;
}

// The session's greedy continuation of the prompt, as long as the reference's.
std::vector<std::uint32_t> session_greedy(EngineSession& session, const ReferencePrompt& p) {
  GenerateRequest req;
  req.model_id = "real";
  req.input_tokens = p.prompt_ids;
  req.max_output_tokens = static_cast<std::uint32_t>(p.greedy_ids.size());
  req.sampling.ignore_eos = true;
  static std::uint64_t request_id = 0;
  auto r = session.generate_with_request_id(++request_id, std::move(req));
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r->output_tokens : std::vector<std::uint32_t>{};
}

class RealLogits : public ::testing::Test {
 protected:
  // The suite's bf16 model, or null with the reason in missing().
  // The checkpoint's snapshot in the hub cache and its reference outputs.
  struct Inputs {
    fs::path snapshot;
    ReferenceFile reference;
  };
  // The suite's inputs, or null with the reason in missing().
  static const Inputs* inputs() {
    static const base::Result<Inputs> found = []() -> base::Result<Inputs> {
      ZO_TRY(fs::path snapshot, hub_snapshot(kSmolLm2.repo, kSmolLm2.commit));
      ZO_TRY(ReferenceFile ref, read_reference(fs::path(ZO_SOURCE_DIR) / "src/sdk/real/testdata" / kSmolLm2.reference));
      return Inputs{std::move(snapshot), std::move(ref)};
    }();
    missing_ = found.ok() ? std::string() : found.error();
    return found.ok() ? &found.value() : nullptr;
  }

  // The checkpoint as published (bf16), converted and loaded once per process; null with the
  // reason in missing().
  static Loaded* bf16() {
    const Inputs* in = inputs();
    if (in == nullptr) return nullptr;
    static base::Result<Loaded> loaded = [in]() -> base::Result<Loaded> {
      auto dir = std::make_unique<base::TempDir>("zo-real");
      ZO_RETURN_IF_ERROR(link_hub_folder(in->snapshot, dir->path()));
      return convert_and_load(std::move(dir), in->reference);
    }();
    missing_ = loaded.ok() ? std::string() : loaded.error();
    return loaded.ok() ? &loaded.value() : nullptr;
  }
  static std::string missing() { return missing_; }

 private:
  static inline std::string missing_;
};

// A real model that could not be loaded fails the test under CI and skips it elsewhere, naming
// what is missing and the command that downloads it.
#define ZO_REQUIRE_REAL_MODEL(loaded)                                 \
  do {                                                                \
    if ((loaded) == nullptr) {                                        \
      if (::zo::base::python_client::under_ci()) FAIL() << missing(); \
      GTEST_SKIP() << missing();                                      \
    }                                                                 \
  } while (false)

// Whether a run agrees with the reference: every decided step (reference margin above the
// tolerance) picks the reference's token, no top logit is further off than the tolerance, and the
// distributions are as close as bf16 arithmetic keeps them.
bool agrees(const Agreement& a) {
  return a.decided_top1_equal == a.decided && a.max_logit_diff <= kBf16LogitTolerance && a.mean_kl <= kBf16MeanKl;
}

TEST_F(RealLogits, Bf16MatchesTheReference) {
  Loaded* l = bf16();
  ZO_REQUIRE_REAL_MODEL(l);
  EXPECT_EQ(l->reference.commit, kSmolLm2.commit);
  for (const ReferencePrompt& p : l->reference.prompts) {
    SCOPED_TRACE(p.name);
    const Agreement a = compare_steps(p, teacher_forced_steps(l->model, p), kBf16LogitTolerance);
    EXPECT_EQ(a.decided_top1_equal, a.decided);
    EXPECT_LE(a.max_logit_diff, kBf16LogitTolerance);
    EXPECT_LE(a.mean_kl, kBf16MeanKl);
    // Free-running greedy follows the reference up to its first near tie.
    const size_t tie = first_near_tie(p, kBf16LogitTolerance);
    const size_t equal = common_prefix(session_greedy(*l->session, p), p.greedy_ids);
    EXPECT_GE(equal, tie);
    std::printf(
        "%s: greedy equal %zu (first near tie %zu), top-1 %zu/%zu, max logit diff %.4f, logprob %.4f, KL %.2e\n",
        p.name.c_str(), equal, tie, a.top1_equal, a.steps, a.max_logit_diff, a.max_logprob_diff, a.mean_kl);
  }
}

// Each fault a conversion or forward could plausibly make must break the agreement check.
TEST_F(RealLogits, PlantedFaultsBreakAgreement) {
  const Loaded* l = bf16();
  ZO_REQUIRE_REAL_MODEL(l);
  auto ones_like = [](const mlx_sys::MlxArray& a) {
    const std::vector<float> one(a.nbytes() / mlx_sys::size_bytes(a.dtype()), 1.0f);
    return mlx_sys::ops::reshape(mlx_sys::ops::astype(mlx_sys::MlxArray::from_f32_slice(one), a.dtype()), a.shape());
  };
  struct Fault {
    const char* name;
    std::function<void(EngineModel&)> plant;
    std::int64_t decode_position_shift = 0;
  };
  const Fault faults[] = {
      {"rotary base left at the default 10000", [](EngineModel& m) { m.config.rope_theta = 10000.0f; }},
      {"decode position one behind", [](EngineModel&) {}, -1},
      {"decode position one ahead", [](EngineModel&) {}, 1},
      {"first layer's attention norm dropped",
       [&](EngineModel& m) { m.weights.layers[0].attn_norm = ones_like(m.weights.layers[0].attn_norm); }},
      {"last layer's feed-forward norm dropped",
       [&](EngineModel& m) { m.weights.layers.back().ffn_norm = ones_like(m.weights.layers.back().ffn_norm); }},
      {"final norm dropped", [&](EngineModel& m) { m.weights.final_norm = ones_like(*m.weights.final_norm); }},
  };
  // The code prompt: its continuation leans on the prompt most, so position faults show most
  // there (max logit difference above 3 for both directions).
  const ReferencePrompt& p = l->reference.prompts[2];
  ASSERT_EQ(p.name, "code");
  for (const Fault& f : faults) {
    EngineModel planted = l->model;
    f.plant(planted);
    const Agreement a =
        compare_steps(p, teacher_forced_steps(planted, p, f.decode_position_shift), kBf16LogitTolerance);
    EXPECT_FALSE(agrees(a)) << f.name;
    std::printf("planted %s: decided top-1 %zu/%zu, max logit diff %.3f, logprob %.3f, KL %.3e\n", f.name,
                a.decided_top1_equal, a.decided, a.max_logit_diff, a.max_logprob_diff, a.mean_kl);
  }
}

// The 4-bit affine form as the array runtime quantises it: against the reference run on the same
// round trip of the weights it must agree as closely as its own arithmetic allows; against the
// published checkpoint's reference it must keep most top choices.
TEST_F(RealLogits, Affine4MatchesItsReference) {
  const Inputs* in = inputs();
  ZO_REQUIRE_REAL_MODEL(in);
  auto dir = std::make_unique<base::TempDir>("zo-real-q4");
  const base::Status written = write_quantized_checkpoint(in->snapshot, dir->path(), 4, 64);
  ASSERT_TRUE(written.ok()) << written.error();
  auto q4 = convert_and_load(std::move(dir), in->reference);
  ASSERT_TRUE(q4.ok()) << q4.error();
  const std::vector<ReferencePrompt>& own = q4->reference.affine4_prompts;
  const std::vector<ReferencePrompt>& published = q4->reference.prompts;
  ASSERT_EQ(own.size(), published.size());
  size_t equal_to_published = 0, steps = 0;
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i].name);
    const std::vector<EngineStep> run = teacher_forced_steps(q4->model, own[i]);
    const Agreement a = compare_steps(own[i], run, kAffine4LogitTolerance);
    EXPECT_EQ(a.decided_top1_equal, a.decided);
    EXPECT_LE(a.max_logit_diff, kAffine4LogitTolerance);
    EXPECT_LE(a.mean_kl, kAffine4MeanKl);
    const size_t tie = first_near_tie(own[i], kAffine4LogitTolerance);
    const size_t equal = common_prefix(session_greedy(*q4->session, own[i]), own[i].greedy_ids);
    EXPECT_GE(equal, tie);
    // The published checkpoint's reference, over its own continuation.
    const Agreement b =
        compare_steps(published[i], teacher_forced_steps(q4->model, published[i]), kAffine4LogitTolerance);
    equal_to_published += b.top1_equal;
    steps += b.steps;
    std::printf(
        "4-bit %s: greedy equal %zu (first near tie %zu), top-1 %zu/%zu, max logit diff %.3f, KL %.2e; "
        "against the published checkpoint top-1 %zu/%zu, KL %.3e\n",
        own[i].name.c_str(), equal, tie, a.top1_equal, a.steps, a.max_logit_diff, a.mean_kl, b.top1_equal, b.steps,
        b.mean_kl);
  }
  EXPECT_GE(static_cast<double>(equal_to_published) / steps, kAffine4Top1Floor) << equal_to_published << "/" << steps;
}

}  // namespace
}  // namespace zo::sdk
