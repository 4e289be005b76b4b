#include "server/templates/artifact_check.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/mutex.h"
#include "server/templates/chat_template.h"

namespace zo::server {
namespace {

struct Fingerprint {
  long long size = 0;
  long long mtime_ns = 0;
  bool operator==(const Fingerprint&) const = default;
};

struct Verdict {
  std::optional<Fingerprint> tokenizer;
  std::optional<Fingerprint> generation_config;
  std::optional<std::string> refusal;
};

std::optional<Fingerprint> gemma4_artifact_fingerprint(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return Fingerprint{static_cast<long long>(st.st_size),
                     static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

// The reason the directory looks like a base model, or nothing.
std::optional<std::string> base_model_reason(const std::string& dir) {
  std::optional<uint64_t> turn_id;
  if (auto text = base::read_file(dir + "/tokenizer.json"); text.ok()) {
    if (auto doc = base::json::parse(*text); doc.ok()) {
      if (const auto* added = doc->find("added_tokens"); added && added->is_array()) {
        for (const auto& t : added->items()) {
          const auto* content = t.find("content");
          if (content && content->is_string() && content->as_string() == "<turn|>") {
            if (const auto* id = t.find("id"); id && id->is_u64()) turn_id = id->as_u64();
            break;
          }
        }
      }
    }
  }
  if (!turn_id) return "tokenizer does not define the <turn|> chat token";
  auto config = base::read_file(dir + "/generation_config.json");
  if (!config.ok()) return "cannot read generation_config.json: " + config.error().message;
  auto doc = base::json::parse(*config);
  if (!doc.ok()) return "generation_config.json is not valid JSON: " + doc.error().to_string();
  if (const auto* eos = doc->find("eos_token_id")) {
    if (eos->is_u64() && eos->as_u64() == turn_id) return std::nullopt;
    if (eos->is_array()) {
      for (const auto& e : eos->items()) {
        if (e.is_u64() && e.as_u64() == turn_id) return std::nullopt;
      }
    }
  }
  return "generation_config.json eos_token_id does not stop on <turn|>";
}

base::Mutex g_mu;
std::map<std::string, Verdict>& verdicts() {
  static auto* m ZO_PT_GUARDED_BY(g_mu) = new std::map<std::string, Verdict>();  // lives for the process
  return *m;
}

// The cached part of the check: the verdict for the directory's tokenizer and generation config,
// computed again only when one of their fingerprints changes. The lock is not held while the
// files are read.
std::optional<std::string> validate_gemma4_instruct_eos_cached(const std::string& dir) {
  auto tok = gemma4_artifact_fingerprint(dir + "/tokenizer.json");
  auto gen = gemma4_artifact_fingerprint(dir + "/generation_config.json");
  {
    base::MutexLock lock(g_mu);
    auto it = verdicts().find(dir);
    if (it != verdicts().end() && it->second.tokenizer == tok && it->second.generation_config == gen) {
      return it->second.refusal;
    }
  }
  std::optional<std::string> refusal;
  if (auto reason = base_model_reason(dir)) {
    refusal = "Gemma4 chat requires an instruction-tuned MLX artifact; " + dir +
              " looks like a base (pretrained) model (" + *reason +
              "). Use a gemma-4-*-it artifact or route raw base-model prompts through /v1/completions.";
  }
  base::MutexLock lock(g_mu);
  verdicts()[dir] = Verdict{tok, gen, refusal};
  return refusal;
}

}  // namespace

base::Result<void> validate_native_chat_artifact(std::string_view model_id, const std::optional<std::string>& dir) {
  if (for_model_id(model_id) != ChatPromptTemplate::Gemma4 || !dir) return {};
  // Made on every call and never cached, so a fixed template takes effect at once.
  struct stat st {};
  if (stat((*dir + "/chat_template.jinja").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::err("Gemma4 chat requires an instruction-tuned MLX artifact with chat_template.jinja; " + *dir +
                     " does not provide one. Use a gemma-4-*-it artifact or route raw base-model prompts through "
                     "/v1/completions.");
  }
  if (auto refusal = validate_gemma4_instruct_eos_cached(*dir)) return base::err(*refusal);
  return {};
}

}  // namespace zo::server
