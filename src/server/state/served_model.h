// ServedModel: what every route needs to know about a live model, resolved once: whether a
// delegated backend serves it, its manifest family, family facts, chat template and tool style,
// capabilities and the media inputs its manifest carries towers for; and beside it, per
// snapshot, its tokenizer handle.
//
// A published live state owns a cell with the model's resolved value. Each snapshot (AppState's
// snapshot readers) carries a look at it that its first reader takes: one metadata call on
// model-manifest.json, re-reading and re-parsing the manifest only when its length or
// modification time changed. Its tokenizer handle is looked up in the tokenizer cache (which
// notices a changed tokenizer.json) the same way, when a route first needs it. Every copy of the
// snapshot shares both looks, so a request looks at most once, and a route that reads neither
// (health, metrics) touches no model file.
//
//   LiveState live = state.snapshot();                         // no file access yet
//   std::shared_ptr<const ServedModel> served = served_model(live);   // the snapshot's one look
//   if (!served->delegated && served->render_facts.chat_template == ChatPromptTemplate::Gemma4) ...
//   TokenizerHandle tok = served_tokenizer(live);              // the snapshot's one lookup
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "sdk/runtime_report.h"
#include "sdk/session_config.h"
#include "server/templates/chat_template.h"
#include "server/templates/checkpoint_template.h"
#include "server/templates/family_facts.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::state {

struct LiveState;
struct LoadedModel;

// The processed media inputs a native model accepts.
struct ProcessedMultimodalSupport {
  bool image = false;
  bool audio = false;
  bool video = false;
  bool gemma4_unified = false;
};

// The length and modification time of a file; equal stamps mean an unchanged file.
struct FileStamp {
  long long size = 0;
  long long sec = 0;
  long long nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
// None when the file's metadata cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// A whole model-manifest.json parsed as JSON; none when it cannot be read, is not JSON or its
// top level is not an object.
std::optional<base::json::Value> read_manifest_document(const std::filesystem::path& path);
// `dir`/model-manifest.json of a session configuration's artefacts directory, if it has one.
std::optional<std::filesystem::path> manifest_path_of(const sdk::EngineSessionConfig* config);

// Whether some tensor entry of `tensors` (an array) has a string "name" starting with `prefix`.
bool has_tensor_name_prefix(const base::json::Array& tensors, std::string_view prefix);

// The media towers a manifest carries, before the video switch is applied.
struct ManifestMediaFacts {
  bool gemma4_unified = false;  // the ten global Gemma 4 unified vision roles
  bool gemma4_vision = false;
  bool qwen_vision = false;
  bool minicpm_vision = false;
  bool radio_vision = false;
  bool sound_encoder = false;
  bool gemma4_unified_audio = false;
  bool media_intact = true;          // no media tensors were dropped at conversion
  bool gemma4_media_prompt = false;  // the family renders media with the Gemma 4 prompt
};
// The media facts of a parsed manifest; all false when "tensors" is missing or not an array.
ManifestMediaFacts manifest_media_facts(const base::json::Value& manifest);
// The supported inputs of these facts, with ZO_MLX_GEMMA4_VIDEO read now.
ProcessedMultimodalSupport multimodal_support_of(const ManifestMediaFacts& facts);

// Whether ZO_MLX_GEMMA4_VIDEO leaves video on (unset, or not "0", "no", "off", "false" after
// trimming and lower-casing); read on every call.
bool gemma4_video_switch_on();

struct ServedModel {
  bool delegated = false;                              // served by llama.cpp or mlx-lm, not the native backend
  std::optional<std::filesystem::path> manifest_path;  // native models with an artefacts dir
  std::optional<FileStamp> manifest_stamp;             // the manifest these facts were read from
  std::optional<std::string> family;                   // the manifest's "model_family" (native only)
  ChatRenderFacts render_facts;                        // the chat template and tool style the prompt renderers use
  // The checkpoint's own chat template, rendered in place of the family's format when that
  // format is not the checkpoint's (checkpoint_template.h); null otherwise.
  std::shared_ptr<const CheckpointChatTemplate> checkpoint_template;
  // Why the checkpoint's own template, which would replace the family's format, cannot be used
  // (it does not parse); chat requests are refused with it rather than rendered in a format the
  // checkpoint was not trained on. A load refuses such a model, so this is met only when the
  // files changed after the load.
  std::optional<std::string> checkpoint_template_error;
  // What routes decide from the manifest's family and the family the session reported.
  FamilyFacts family_facts;
  bool speech_model = false;  // the family is a speech-to-text model (not chat-capable)
  bool reasoning = false;     // native reasoning, taking the model as chat-capable
  bool tool_calling = false;  // native tool calling, taking the model as chat-capable
  ManifestMediaFacts media;   // all false for a delegated model or an unreadable manifest

  // The media inputs the model accepts, with the video switch read now.
  ProcessedMultimodalSupport multimodal() const;
};

// The tokenizer of the artefacts directory through the process-wide cache, or none without a
// directory.
using TokenizerHandle = std::optional<base::Result<tokenizer::EngineTokenizer, tokenizer::EngineTokenizerError>>;

// A snapshot's looks at its model, each taken on first use and shared by every copy of that
// snapshot, so a request looks once and a request that needs neither does not look: the
// published model (the manifest's stamp checked against the published value, which is
// re-resolved and published again when it changed) and the tokenizer handle (the tokenizer
// cache notices a changed tokenizer.json).
class SnapshotLooks {
 public:
  explicit SnapshotLooks(std::optional<std::filesystem::path> dir) : dir_(std::move(dir)) {}
  // The value for `live`, the snapshot these looks belong to (its first reader decides).
  const std::shared_ptr<const ServedModel>& served(const LiveState& live) const;
  const TokenizerHandle& tokenizer() const;

 private:
  std::optional<std::filesystem::path> dir_;
  mutable std::once_flag served_once_;
  mutable std::shared_ptr<const ServedModel> served_;
  mutable std::once_flag tokenizer_once_;
  mutable TokenizerHandle tokenizer_;
};

// The published value of a live model, shared by every copy of its live state.
class ServedModelCell {
 public:
  std::shared_ptr<const ServedModel> get() const;
  void set(std::shared_ptr<const ServedModel> value);

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<const ServedModel> value_ ZO_GUARDED_BY(mu_);
};

// The checkpoint's own chat template of a native model `model_id` whose manifest names
// `manifest_family`, read from `dir` (load_checkpoint_chat_template for the template family the
// two resolve to): null when the family's format stays; an error naming the template's file
// when the template that would replace that format does not parse.
base::Result<std::shared_ptr<const CheckpointChatTemplate>> resolve_checkpoint_chat_template(
    std::string_view model_id, std::optional<std::string_view> manifest_family, const std::filesystem::path& dir);
// Refuses a native model about to be served whose own chat template would replace its family's
// format but does not parse (resolve_checkpoint_chat_template on its manifest), so that it is
// never served in a format it was not trained on. The error names the template's file.
base::Status check_checkpoint_chat_template(std::string_view model_id, const LoadedModel& model);

// Whether the live model's session runs on a delegated backend (the runtime report decides
// when there is one, else the session configuration).
bool derive_delegated(const std::optional<sdk::RuntimeReport>& report, const sdk::EngineSessionConfig* config);

// Resolves the live model from its manifest: one stat, one read and parse (native models with
// an artefacts directory).
std::shared_ptr<const ServedModel> resolve_served_model(const LiveState& live);

// Resolves a live model being published into its cell (made when missing), which every copy
// and later snapshot shares; the state itself keeps no snapshot values.
void publish_served_model(LiveState& live);

// Gives a snapshot its own looks, taken by their first reader: at the served model
// (`live.served`: the published value kept while the manifest's stamp is unchanged, re-resolved
// and published otherwise) and at its tokenizer (`live.tokenizer`). Touches no file.
void start_snapshot_looks(LiveState& live);

// The snapshot's resolved model (its one look); a live state no snapshot reader returned (made
// by hand) is resolved from its files on each call.
std::shared_ptr<const ServedModel> served_model(const LiveState& live);

// The snapshot's tokenizer handle (its one lookup); a live state no snapshot reader returned
// looks the tokenizer up on each call.
TokenizerHandle served_tokenizer(const LiveState& live);

// Process-wide counts of the files work behind served models, for tests that pin how often a
// request touches the model files.
struct ServedModelCounts {
  std::uint64_t manifest_stats = 0;
  std::uint64_t manifest_parses = 0;
  std::uint64_t tokenizer_lookups = 0;
  std::uint64_t delegated_checks = 0;
  std::uint64_t template_resolutions = 0;
};
ServedModelCounts served_model_counts();

}  // namespace zo::server::state
