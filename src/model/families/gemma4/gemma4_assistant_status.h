// The Gemma 4 assistant drafter's pairing file and its status at model load.
//
// A Gemma 4 target is paired with a small assistant model by "zo_gemma4_assistant_mtp.json" in
// the target's model directory: it names the assistant directory, the two model ids, an optional
// pairing rule and a drafting depth. load_gemma4_assistant_mtp_status reads it once per load,
// checks that the assistant is a Gemma 4 assistant made for this target (its config.json, the
// vocabulary, the backbone width, the KV-sharing architecture and a byte-identical
// tokenizer.json), and answers either a validated configuration or the numeric reason why the
// drafter is unavailable. It never fails: the model serves without the assistant, and the reason
// is reported in every step's route decisions.
//
//   Gemma4AssistantMtpStatus s = load_gemma4_assistant_mtp_status(model_dir, manifest, traits);
//   if (s.validated) attach(*s.config);   // the runner loads the assistant
//
// Thread-compatible; the switches are read once per process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/manifest/architecture_registry.h"
#include "core/manifest/manifest.h"

namespace zo::model {

inline constexpr const char* kGemma4AssistantSidecarName = "zo_gemma4_assistant_mtp.json";

// Why the drafter is unavailable (0: it is not). Code 10 is not used.
enum class Gemma4AssistantDisableReason : std::uint8_t {
  kNone = 0,
  kNotGemma4Target = 1,
  kSidecarMissing = 2,
  kDisabledBySwitch = 3,
  kInvalidSidecar = 4,
  kNotAssistantModel = 5,
  kTokenizerMismatch = 6,
  kVocabMismatch = 7,
  kUnknownPair = 8,
  kArchitectureMismatch = 9,
  kAttachFailed = 11,
};

// A validated pairing. Ids are kept as the pairing file spells them (untrimmed).
struct Gemma4AssistantMtpConfig {
  std::string target_model_id;
  std::string assistant_model_id;
  std::filesystem::path assistant_path;  // canonical: absolute, symbolic links resolved
  std::uint32_t max_depth = 1;
  std::uint64_t hidden_size = 0;           // the assistant's own width
  std::uint64_t backbone_hidden_size = 0;  // equal to the target's hidden size
  std::uint64_t num_hidden_layers = 0;
  bool exact_pair = false;  // the pair was checked against the known pairs (and matched)
};

struct Gemma4AssistantMtpStatus {
  std::optional<Gemma4AssistantMtpConfig> config;  // present only when every check passed
  std::uint32_t depth = 0;                         // the config's depth, 0 without one
  bool configured = false;
  bool validated = false;
  bool enabled = false;  // set by the runner once the assistant is attached
  bool attach_failed = false;
  Gemma4AssistantDisableReason disable_reason = Gemma4AssistantDisableReason::kNone;
};

// The switches of the pairing check, read once per process by from_env():
// ZO_MLX_GEMMA4_ASSISTANT_MTP (default on), ZO_MLX_GEMMA4_ASSISTANT_MTP_REQUIRE_EXACT_PAIR
// (default on), ZO_MLX_GEMMA4_ASSISTANT_MTP_MAX_DEPTH (unsigned without trimming; unset,
// unparsable or 0 give 2) and ZO_MLX_GEMMA4_ASSISTANT_MTP_DEBUG (default off).
struct Gemma4AssistantSwitches {
  bool enabled = true;
  bool require_exact_pair = true;
  std::uint32_t max_depth_cap = 2;
  bool debug = false;

  static const Gemma4AssistantSwitches& from_env();
  // The same rules over explicit values (nullopt: unset).
  static Gemma4AssistantSwitches parse(std::optional<std::string> enabled, std::optional<std::string> exact_pair,
                                       std::optional<std::string> max_depth, std::optional<std::string> debug);
};

// The status of `model_dir`'s assistant pairing for the target described by `target`, whose
// family has `target_traits`.
Gemma4AssistantMtpStatus load_gemma4_assistant_mtp_status(const std::filesystem::path& model_dir,
                                                          const core::NativeModelManifest& target,
                                                          const core::FamilyTraits& target_traits);
Gemma4AssistantMtpStatus load_gemma4_assistant_mtp_status(const std::filesystem::path& model_dir,
                                                          const core::NativeModelManifest& target,
                                                          const core::FamilyTraits& target_traits,
                                                          const Gemma4AssistantSwitches& switches);

// Whether the two ids form a known target/assistant pair: the text after each id's last "/",
// ASCII lower-cased, is a known Gemma 4 instruction model and that name plus "-assistant".
bool is_known_gemma4_assistant_pair(std::string_view assistant_id, std::string_view target_id);

}  // namespace zo::model
