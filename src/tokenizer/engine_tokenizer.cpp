/*
 * Gives callers a model directory's tokenizer from a process-wide map, paired with the
 * end-of-sequence id found in config.json. A load builds a key from the directory and two file
 * times and looks it up under the lock; on a miss it reads and parses unlocked, then takes the
 * lock again to store the result. Failures return before the store, so the map holds only
 * tokenizers that parsed. encode and decode delegate to the shared tokenizer and wrap its string
 * errors in EngineTokenizerError.
 */
#include "tokenizer/engine_tokenizer.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include "base/file.h"
#include "base/mutex.h"
#include "tokenizer/unicode.h"

namespace zo::tokenizer {

namespace fs = std::filesystem;

std::string EngineTokenizerError::to_string() const {
  switch (kind) {
    case Kind::FileNotFound: return "tokenizer file not found: " + detail;
    case Kind::Load: return "failed to load tokenizer.json: " + detail;
    case Kind::Encode: return "tokenization failed: " + detail;
    case Kind::Decode: return "token decode failed: " + detail;
  }
  return detail;
}

namespace {

using Time = std::optional<fs::file_time_type>;

// An absent time, from a file whose time cannot be read, is part of the identity and sorts before
// any real time, so a config.json that appears later gives a different, newer key.
struct Key {
  std::string dir;
  Time tokenizer_time, config_time;
  bool operator<(const Key& o) const {
    return std::tie(dir, tokenizer_time, config_time) < std::tie(o.dir, o.tokenizer_time, o.config_time);
  }
};

struct Cache {
  base::Mutex mu;
  std::map<Key, EngineTokenizer> entries ZO_GUARDED_BY(mu);  // at most one per directory
};

Cache& cache() {
  static Cache* c = new Cache();  // never destroyed: may be used during static destruction
  return *c;
}

Time mtime(const fs::path& p) {
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  return t;
}

std::optional<uint32_t> id_from_value(const base::json::Value& v) {
  if (v.is_array()) {
    if (v.items().empty()) return std::nullopt;
    // Only the front element counts, at any depth: [[5], 2] gives 5, while [[], 2] gives nothing
    // because the 2 is not tried.
    return id_from_value(v.items().front());
  }
  if (v.is_number() && v.is_u64()) {
    auto n = v.as_u64();
    // The bound comes before the cast, which would turn 4294967296 into 0.
    if (n && *n <= 0xFFFFFFFFull) return static_cast<uint32_t>(*n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> parse_eos_token_id(const base::json::Value& config) {
  if (!config.is_object()) return std::nullopt;
  if (const auto* v = config.find("eos_token_id")) {
    // An unusable value here, such as null or [], does not end the search; text_config is still
    // tried.
    if (auto id = id_from_value(*v)) return id;
  }
  if (const auto* text = config.find("text_config"); text && text->is_object()) {
    if (const auto* v = text->find("eos_token_id")) return id_from_value(*v);
  }
  return std::nullopt;
}

base::Result<EngineTokenizer, EngineTokenizerError> EngineTokenizer::from_model_dir_cached(
    const std::string& model_dir) {
  std::error_code ec;
  fs::path dir(model_dir);
  fs::path canonical = fs::canonical(dir, ec);
  if (ec) canonical = dir;
  // The times are taken before the files are read. If a file is edited in between, the entry
  // carries the old time, so the next load misses and reads again.
  Key key{canonical.string(), mtime(canonical / "tokenizer.json"), mtime(canonical / "config.json")};
  Cache& c = cache();
  {
    // Held for the lookup alone, so a slow parse does not block other loads; two threads may
    // therefore load the same directory.
    base::MutexLock lock(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
  }

  fs::path tokenizer_path = dir / "tokenizer.json";
  if (auto st = fs::status(tokenizer_path, ec); ec || !fs::exists(st)) {
    return base::err(EngineTokenizerError{EngineTokenizerError::Kind::FileNotFound, tokenizer_path.string()});
  }
  auto text = base::read_file(tokenizer_path.string());
  if (!text.ok()) {
    return base::err(EngineTokenizerError{EngineTokenizerError::Kind::Load, text.error().message});
  }
  if (!is_valid_utf8(text.value())) {
    return base::err(EngineTokenizerError{EngineTokenizerError::Kind::Load, "stream did not contain valid UTF-8"});
  }
  auto tok = Tokenizer::from_json(text.value());
  if (!tok.ok()) return base::err(EngineTokenizerError{EngineTokenizerError::Kind::Load, tok.error()});

  std::optional<uint32_t> eos;
  if (auto config = base::read_file((dir / "config.json").string()); config.ok()) {
    if (auto doc = base::json::parse(config.value()); doc.ok()) eos = parse_eos_token_id(doc.value());
  }
  EngineTokenizer loaded(std::move(tok).value(), eos);

  base::MutexLock lock(c.mu);
  auto& entries = c.entries;
  // The tokenizer time decides, and the config time only breaks a tie.
  auto newer = [&](const Key& k) {
    return std::tie(k.tokenizer_time, k.config_time) > std::tie(key.tokenizer_time, key.config_time);
  };
  for (const auto& [k, v] : entries) {
    if (k.dir == key.dir && newer(k)) return loaded;  // the cache already holds a newer version
  }
  // Also drops an equal key left by a concurrent load, so emplace is sure to insert.
  std::erase_if(entries, [&](const auto& e) { return e.first.dir == key.dir; });
  entries.emplace(key, loaded);
  return loaded;
}

size_t EngineTokenizer::cache_size() {
  Cache& c = cache();
  base::MutexLock lock(c.mu);
  return c.entries.size();
}

base::Result<std::vector<uint32_t>, EngineTokenizerError> EngineTokenizer::encode(std::string_view text,
                                                                                  bool append_eos) const {
  ZO_TRY_WITH(std::vector<uint32_t> ids, tokenizer_->encode(text, /*add_special_tokens=*/false), [](std::string e) {
    return EngineTokenizerError{EngineTokenizerError::Kind::Encode, std::move(e)};
  });
  if (append_eos && eos_token_id_) ids.push_back(*eos_token_id_);
  return ids;
}

base::Result<std::string, EngineTokenizerError> EngineTokenizer::decode(std::span<const uint32_t> ids,
                                                                        bool skip_special_tokens) const {
  ZO_TRY_WITH(std::string text, tokenizer_->decode(ids, skip_special_tokens), [](std::string e) {
    return EngineTokenizerError{EngineTokenizerError::Kind::Decode, std::move(e)};
  });
  return text;
}

}  // namespace zo::tokenizer
