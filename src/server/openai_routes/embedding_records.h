// POST /v1/embedding_records: structured records rendered to text, tokenised, cut into
// overlapping token windows, and one embedding row per window with its record id, position and
// metadata, for retrieval indexing.
//
//   {"records":[{"id":"doc-1","text":"..."},{"id":"doc-2","fields":{"title":"T","body":"B"}}],
//    "render_template":"{title}\n{body}","chunking":{"max_tokens":256,"overlap_tokens":32}}
//   -> {"object":"list","data":[{"object":"embedding_record","id":"doc-1","embedding":[...],
//       "index":0,"record_index":0,"chunk_index":0,"token_start":0,"token_end":7,
//       "token_count":8},...],"model":"m","usage":{"prompt_tokens":..,"total_tokens":..,
//       "records":2,"chunks":2}}
//
// Everything up to the token-count limit is checked in the request task; then one admission
// permit is taken and all windows are embedded by one batched call on the model's generation
// worker (not through the micro-batcher). The permit travels with that job and is released when
// it has run, also after the request gave up waiting at the records time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "http/message.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"
#include "tokenizer/engine_tokenizer.h"

namespace zo::server::openai_routes {

inline constexpr std::size_t kMaxEmbeddingRecords = 2048;
inline constexpr std::size_t kMaxEmbeddingRecordChunks = 8192;

// One record of the request ("id", "text", "fields", "metadata"; an array of the four is read
// too). "text", when present, is embedded as given and "fields" are ignored.
struct EmbeddingRecordInput {
  std::string id;
  std::optional<std::string> text;
  std::map<std::string, base::json::Value> fields;  // ordered by key bytes
  std::optional<base::json::Value> metadata;        // null counts as absent
};

struct EmbeddingChunking {
  std::size_t max_tokens = 512;
  std::size_t overlap_tokens = 0;
};

struct EmbeddingRecordsRequest {
  std::optional<std::string> model;
  std::vector<EmbeddingRecordInput> records;
  std::optional<std::string> render_template;
  std::optional<EmbeddingChunking> chunking;
  std::optional<std::string> pooling;
  std::optional<bool> normalize;
  bool add_eos = true;
};

struct PreparedEmbeddingChunk {
  std::string id;
  std::optional<base::json::Value> metadata;
  std::vector<std::uint32_t> tokens;  // the window, plus the end-of-sequence id when added
  std::size_t record_index = 0;
  std::size_t chunk_index = 0;
  std::size_t token_start = 0;
  std::size_t token_end = 0;  // the end-of-sequence id is not counted
  std::size_t token_count = 0;
};

// The text of one field value: a string's content, anything else as compact JSON with object
// keys in byte order ("null", "true", "[1,2]", "{\"a\":1,\"z\":2}").
std::string render_field_value(const base::json::Value& value);

// 400 "invalid_request" "tokenization failed: ..." of a record that cannot be tokenised.
state::ErrorReply tokenization_error(const tokenizer::EngineTokenizerError& error);

// The (start, end) windows over `count` tokens, each at most `max_tokens` long, neighbours
// sharing `overlap_tokens`; the last one ends at `count`. REQUIRES: overlap_tokens < max_tokens.
std::vector<std::pair<std::size_t, std::size_t>> embedding_chunk_windows(std::size_t count, std::size_t max_tokens,
                                                                         std::size_t overlap_tokens);

// The chunks of every record in request order, or the reply of the first record that fails
// (blank id or text, nothing to render, a template naming an absent field, no tokens, more than
// kMaxEmbeddingRecordChunks chunks). REQUIRES: chunking.max_tokens > overlap_tokens.
base::Result<std::vector<PreparedEmbeddingChunk>, state::ErrorReply> prepare_embedding_records(
    const std::vector<EmbeddingRecordInput>& records, const std::optional<std::string>& render_template,
    const EmbeddingChunking& chunking, bool add_eos, const tokenizer::EngineTokenizer& tokenizer);

// The route. Body rejections are the JSON extractor's plain-text replies; every other refusal
// is the JSON error envelope.
http::Response embedding_records(const state::AppState& state, http::Request& req);

}  // namespace zo::server::openai_routes
