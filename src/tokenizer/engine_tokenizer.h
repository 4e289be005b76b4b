// EngineTokenizer: the tokenizer of a model directory (its tokenizer.json) together with the
// model's end-of-sequence id (from config.json), as every front end uses it.
//
// Loaded tokenizers stay in a process-wide cache keyed by the canonical directory and the
// modification times of tokenizer.json and config.json, so an edited file is noticed on the next
// load. The tokenizer itself is immutable and shared: copying an EngineTokenizer is cheap and
// copies are independent in behaviour (nothing can change a loaded tokenizer). Thread-safe.
// Copies share it instead of duplicating it: every request that renders or decodes holds a
// copy, and with a deep copy each (vocabulary and merge tables, tens of MB for a large
// vocabulary) the server's memory would grow with the number of concurrent requests until the
// host runs out of it under load.
//
//   auto tok = EngineTokenizer::from_model_dir_cached("/models/qwen3");
//   if (!tok.ok()) return tok.error().to_string();   // "tokenizer file not found: ..."
//   ZO_TRY(auto ids, tok->encode("Hello", /*append_eos=*/false));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "tokenizer/tokenizer.h"

namespace zo::tokenizer {

struct EngineTokenizerError {
  enum class Kind { FileNotFound, Load, Encode, Decode };
  Kind kind;
  std::string detail;  // the path (FileNotFound) or the underlying message

  // "tokenizer file not found: {}", "failed to load tokenizer.json: {}",
  // "tokenization failed: {}", "token decode failed: {}".
  std::string to_string() const;
  operator std::string() const { return to_string(); }  // NOLINT: lets ZO_TRY pass it up
};

class EngineTokenizer {
 public:
  EngineTokenizer(std::shared_ptr<const Tokenizer> tokenizer, std::optional<uint32_t> eos_token_id)
      : tokenizer_(std::move(tokenizer)), eos_token_id_(eos_token_id) {}

  // The tokenizer of `model_dir`, from the cache when its files are unchanged. Fails with
  // FileNotFound (tokenizer.json's metadata cannot be read) or Load (read or parse failure);
  // nothing is cached on failure. A missing or invalid config.json only leaves the
  // end-of-sequence id absent.
  static base::Result<EngineTokenizer, EngineTokenizerError> from_model_dir_cached(const std::string& model_dir);

  // Ids of `text` without the tokenizer's own special tokens; with `append_eos`, the
  // end-of-sequence id (when known) is appended once.
  base::Result<std::vector<uint32_t>, EngineTokenizerError> encode(std::string_view text, bool append_eos) const;
  base::Result<std::string, EngineTokenizerError> decode(std::span<const uint32_t> ids, bool skip_special_tokens) const;

  // Added tokens first, then the model vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const { return tokenizer_->token_to_id(token); }
  std::optional<std::string> id_to_token(uint32_t id) const { return tokenizer_->id_to_token(id); }

  std::optional<uint32_t> eos_token_id() const { return eos_token_id_; }
  const Tokenizer& tokenizer() const { return *tokenizer_; }
  const std::shared_ptr<const Tokenizer>& shared_tokenizer() const { return tokenizer_; }

  // Number of cached directories (for tests).
  static size_t cache_size();

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::optional<uint32_t> eos_token_id_;
};

// The end-of-sequence id of a config.json object: "eos_token_id", else
// "text_config"."eos_token_id". A value yields an id when it is an integer in [0, 2^32 - 1], or
// an array whose first element yields one; anything else yields nothing.
std::optional<uint32_t> parse_eos_token_id(const base::json::Value& config);

}  // namespace zo::tokenizer
