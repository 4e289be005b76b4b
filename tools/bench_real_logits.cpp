// bench_real_logits: how close the engine comes to the reference implementation on the real
// checkpoints of the hub cache, unquantised (the checkpoint's bf16 weights) and in the 4-bit
// affine form (group 64). Per model and form: free-running greedy tokens equal to the reference
// before its first near tie, teacher-forced top-1 agreement, the largest logit difference over
// the reference's top-20 ids and the mean KL (reference || engine) per step; the 4-bit form
// against both the float32 reference of the published checkpoint and the reference run on the
// same 4-bit round trip of its weights. The references are the committed outputs of
// tools/reference/llm_reference.py; models missing from the hub cache are reported and skipped.
//
//   bench_real_logits [--tolerance 1.0]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/temp_dir.h"
#include "sdk/real/real_model_test_util.h"
#include "sdk/session.h"
#include "tool_usage.h"

namespace {

using namespace zo::sdk::real_testing;
using zo::sdk::EngineSession;

struct Model {
  const char* repo;
  const char* commit;
  const char* reference;
};
constexpr Model kModels[] = {
    {"HuggingFaceTB/SmolLM2-135M-Instruct", "12fd25f77366fa6b3b4b768ec3050bf629380bac", "smollm2-135m-instruct.json"},
    {"HuggingFaceTB/SmolLM2-360M-Instruct", "a10cc1512eabd3dde888204e902eca88bddb4951", "smollm2-360m-instruct.json"},
};

// Sums of a form's figures over the prompts.
struct Totals {
  std::string greedy;  // per prompt: equal tokens / the reference's first near tie
  size_t greedy_equal = 0, greedy_steps = 0;
  size_t top1 = 0, steps = 0;
  double max_diff = 0, kl = 0;
  void add(const Agreement& a) {
    top1 += a.top1_equal;
    steps += a.steps;
    max_diff = std::max(max_diff, a.max_logit_diff);
    kl += a.mean_kl * a.steps;
  }
};

void print(const char* model, const char* form, const char* against, const Totals& t) {
  std::printf("%-36s %-5s %-11s greedy %3zu/%3zu (%s)  top-1 %3zu/%3zu = %5.1f%%  max diff %6.3f  KL %.3e\n", model,
              form, against, t.greedy_equal, t.greedy_steps, t.greedy.c_str(), t.top1, t.steps,
              100.0 * t.top1 / std::max<size_t>(t.steps, 1), t.max_diff, t.kl / std::max<size_t>(t.steps, 1));
}

zo::base::Result<std::unique_ptr<EngineSession>> open_session(const fs::path& dir) {
  zo::sdk::PreviewSessionConfigRequest req;
  req.mlx_model_artifacts_dir = dir;
  auto cfg = zo::sdk::EngineSessionConfig::from_preview_request(std::move(req));
  if (!cfg.ok()) return zo::base::err(cfg.error().message());
  auto s = EngineSession::create(std::move(cfg).value());
  if (!s.ok()) return zo::base::err(s.error().message());
  return std::make_unique<EngineSession>(std::move(s).value());
}

std::vector<std::uint32_t> greedy(EngineSession& s, const ReferencePrompt& p) {
  static std::uint64_t id = 0;
  zo::sdk::GenerateRequest req;
  req.model_id = "real";
  req.input_tokens = p.prompt_ids;
  req.max_output_tokens = static_cast<std::uint32_t>(p.greedy_ids.size());
  req.sampling.ignore_eos = true;
  auto r = s.generate_with_request_id(++id, std::move(req));
  return r.ok() ? r->output_tokens : std::vector<std::uint32_t>{};
}

// Converts and loads one folder, then measures it against each reference set given.
zo::base::Status run_form(const char* model, const char* form, const fs::path& dir,
                          const std::vector<std::pair<const char*, const std::vector<ReferencePrompt>*>>& against,
                          double tolerance) {
  ZO_TRY(std::unique_ptr<EngineSession> session, open_session(dir));
  ZO_TRY(EngineModel m, load_engine_model(dir));
  for (const auto& [name, prompts] : against) {
    Totals t;
    for (const ReferencePrompt& p : *prompts) {
      const size_t equal = common_prefix(greedy(*session, p), p.greedy_ids);
      t.greedy_equal += equal;
      t.greedy +=
          (t.greedy.empty() ? "" : " ") + std::to_string(equal) + "/" + std::to_string(first_near_tie(p, tolerance));
      t.greedy_steps += p.greedy_ids.size();
      t.add(compare_steps(p, teacher_forced_steps(m, p), tolerance));
    }
    print(model, form, name, t);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  double tolerance = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tolerance" && i + 1 < argc) {
      tolerance = std::atof(argv[++i]);
    } else {
      return zo::tools::print_usage("usage: bench_real_logits [--tolerance 1.0]\n", a == "--help" || a == "-h");
    }
  }
  std::printf(
      "greedy: free-running tokens equal to the reference's before the first difference, in all and per\n"
      "prompt as equal/first near tie (the reference's first step with a top-2 margin within %.2f);\n"
      "top-1: teacher-forced agreement; max diff: largest logit difference over the reference's top-20\n"
      "ids; KL: mean KL(reference || engine) per step, in nats\n",
      tolerance);
  for (const Model& model : kModels) {
    auto snapshot = hub_snapshot(model.repo, model.commit);
    if (!snapshot.ok()) {
      std::printf("%s: skipped: %s\n", model.repo, snapshot.error().c_str());
      continue;
    }
    auto ref = read_reference(fs::path(ZO_SOURCE_DIR) / "src/sdk/real/testdata" / model.reference);
    if (!ref.ok()) {
      std::fprintf(stderr, "%s\n", ref.error().c_str());
      return 1;
    }
    zo::base::TempDir plain("zo-bench-real"), q4("zo-bench-real-q4");
    zo::base::Status s = link_hub_folder(snapshot.value(), plain.path());
    if (s.ok()) s = run_form(model.repo, "bf16", plain.path(), {{"float32", &ref->prompts}}, tolerance);
    if (s.ok()) s = write_quantized_checkpoint(snapshot.value(), q4.path(), 4, 64);
    if (s.ok()) {
      s = run_form(model.repo, "4-bit", q4.path(), {{"float32", &ref->prompts}, {"4-bit ref", &ref->affine4_prompts}},
                   tolerance);
    }
    if (!s.ok()) {
      std::fprintf(stderr, "%s: %s\n", model.repo, s.error().c_str());
      return 1;
    }
  }
  return 0;
}
