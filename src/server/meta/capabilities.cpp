/*
 * Answers capability questions in two ways. The probes on a live state copy fields out of the one
 * record that state::served_model returns, while the two on a session configuration find the
 * manifest path, read the file and give an absent or empty answer as soon as a step yields
 * nothing. Only the family lookup keeps state between calls: a process-wide map behind a mutex,
 * keyed by manifest path.
 */
#include "server/meta/capabilities.h"

#include <map>

#include "base/mutex.h"
#include "server/state/served_model.h"

namespace zo::server::meta {
namespace {

struct FamilyCache {
  base::Mutex mu;
  // An absent family is stored like a found one, so a manifest without a usable family is not
  // parsed again until its stamp changes.
  std::map<std::filesystem::path, std::pair<std::optional<state::FileStamp>, std::optional<std::string>>> entries
      ZO_GUARDED_BY(mu);
};

FamilyCache& families() {
  // Allocated once and never deleted, so a thread still running while static objects are destroyed
  // finds the mutex and the map alive.
  static FamilyCache* cache = new FamilyCache();
  return *cache;
}

std::optional<std::string> model_family_from_manifest_path_cached(const std::filesystem::path& path) {
  // The stamp must be taken before the read. If the file changes in between, the new family is
  // stored under the old stamp and the next call reads again; the other order could keep an old
  // family under the new stamp.
  const std::optional<state::FileStamp> stamp = state::file_stamp(path);
  FamilyCache& cache = families();
  {
    // The lock ends with this block, so no thread waits for another's file read. Two threads may
    // both miss and both read; the later store wins.
    base::MutexLock lock(cache.mu);
    auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.first == stamp) return it->second.second;
  }
  std::optional<std::string> family;
  if (auto doc = state::read_manifest_document(path)) {
    if (const base::json::Value* v = doc->find("model_family"); v && v->is_string()) family = v->as_string();
  }
  base::MutexLock lock(cache.mu);
  cache.entries[path] = {stamp, family};
  return family;
}

}  // namespace

bool is_delegated(const state::LiveState& live) { return state::served_model(live)->delegated; }

std::optional<std::string> model_family_from_artifacts(bool delegated, const sdk::EngineSessionConfig* config) {
  if (delegated) return std::nullopt;
  auto path = state::manifest_path_of(config);
  if (!path) return std::nullopt;
  return model_family_from_manifest_path_cached(*path);
}

std::optional<std::string> model_family_of(const state::LiveState& live) { return state::served_model(live)->family; }

ChatPromptTemplate template_of(const state::LiveState& live) {
  return state::served_model(live)->render_facts.chat_template;
}

bool has_tensor_name_prefix(const base::json::Array& tensors, std::string_view prefix) {
  return state::has_tensor_name_prefix(tensors, prefix);
}

bool openai_reasoning_supported_live(const state::LiveState& live, bool chat_capable) {
  return chat_capable && state::served_model(live)->reasoning;
}

bool openai_tool_calling_supported_live(const state::LiveState& live, bool chat_capable) {
  return chat_capable && state::served_model(live)->tool_calling;
}

bool model_supports_reasoning(const state::LiveState& live) {
  std::shared_ptr<const state::ServedModel> served = state::served_model(live);
  return !served->speech_model && served->reasoning;
}

ProcessedMultimodalSupport native_processed_multimodal_support_live(bool delegated,
                                                                    const sdk::EngineSessionConfig* config) {
  if (delegated) return {};
  auto path = state::manifest_path_of(config);
  if (!path) return {};
  auto doc = state::read_manifest_document(*path);
  if (!doc) return {};
  return state::multimodal_support_of(state::manifest_media_facts(*doc));
}

ProcessedMultimodalSupport served_multimodal_support(const state::LiveState& live) {
  return state::served_model(live)->multimodal();
}

}  // namespace zo::server::meta
