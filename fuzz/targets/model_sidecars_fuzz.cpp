// The files beside a model's weights that the loader reads: the expert-stream plan, the MTP
// sidecar's runtime description, the Gemma 4 assistant pairing file with the assistant's
// config.json, and the runtime model configuration built from a manifest (with the
// thinking-token defaults and the expert plan inferred from the manifest's tensors).
//
// Input: byte 0 picks the file, the rest is its text (for the pairing: the pairing file, a NUL
// byte, then the config.json of the assistant folder "assistant").
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "base/temp_dir.h"
#include "core/manifest/manifest_json.h"
#include "fuzz_target.h"
#include "model/config/model_config.h"
#include "model/expert_stream/expert_stream_manifest.h"
#include "model/families/gemma4/gemma4_assistant_status.h"
#include "model/weights/mtp_sidecar.h"

namespace zo::fuzz::model_sidecars_target {

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(text.size()));
}

void check_assistant_pairing(std::string_view text) {
  static const base::TempDir dir("zo-fuzz-assistant");
  static const bool made = [] {
    std::filesystem::create_directories(dir / "assistant");
    write_file(dir / "tokenizer.json", "{}");
    write_file(dir / "assistant" / "tokenizer.json", "{}");
    return true;
  }();
  (void)made;
  const size_t cut = text.find('\0');
  write_file(dir / model::kGemma4AssistantSidecarName, text.substr(0, cut));
  write_file(dir / "assistant" / "config.json", cut == text.npos ? "" : text.substr(cut + 1));
  core::NativeModelManifest target;
  target.model_family = "gemma4";
  target.vocab_size = 262144;
  target.hidden_size = 2560;
  model::Gemma4AssistantSwitches switches;
  switches.require_exact_pair = text.size() % 2 == 0;
  auto status = model::load_gemma4_assistant_mtp_status(dir.path(), target, switches);
  if (status.config) {
    ZO_FUZZ_EXPECT(model_sidecars, status.config->max_depth >= 1 && status.config->max_depth <= switches.max_depth_cap);
    ZO_FUZZ_EXPECT(model_sidecars, status.depth == status.config->max_depth);
  }
}

}  // namespace zo::fuzz::model_sidecars_target

ZO_FUZZ_TARGET(model_sidecars) {
  namespace model = zo::model;
  zo::fuzz::InputReader in(data, size);
  const uint8_t mode = in.take_byte();
  const std::string_view text = in.rest();
  switch (mode % 4) {
    case 0: {
      auto plan = model::ExpertStreamManifest::parse(text);
      if (!plan.ok()) {
        (void)plan.error().to_string();
        break;
      }
      (void)model::streamed_skip_names(plan->tensors);
      break;
    }
    case 1: {
      auto description = zo::base::json::parse(text);
      if (!description.ok()) break;
      (void)model::recommended_draft_sampler(*description);
      (void)model::apply_mtp_depth_policy(model::runtime_depth_max(*description));
      (void)model::parse_mtp_sidecar_bits_hint(*description);
      (void)model::draft_lm_head_spec_from_runtime(*description);
      (void)model::parse_mtp_norm_layout(*description);
      break;
    }
    case 2: zo::fuzz::model_sidecars_target::check_assistant_pairing(text); break;
    default: {
      auto manifest = zo::core::read_native_model_manifest(text);
      if (!manifest.ok()) break;
      (void)model::ModelConfig::from_manifest(*manifest);
      (void)model::MlaAttentionConfig::from_manifest(*manifest);
      (void)model::think_token_ids_from_manifest(*manifest);
      auto plan = model::infer_layer_stack_manifest(manifest->tensors, manifest->moe.experts_per_token.value_or(0));
      if (plan.ok()) (void)model::streamed_skip_names(plan->tensors);
      break;
    }
  }
  return 0;
}
