/*
 * Turns a JSON body of records into token windows, embeds them in one bulk job and writes one
 * reply row per window. The handler settles the body, model, pooling, tokenizer, record count and
 * chunking limits before it tokenises, and asks for admission only once the token total is known.
 * Position ties the stages together: chunk i, token sequence i, matrix row i and reply row i
 * belong to each other, so none of these lists may be reordered or filtered alone. The helpers
 * report failure as an ErrorReply value, which the handler turns into an HTTP response.
 */
#include "server/openai_routes/embedding_records.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/json_bind.h"
#include "base/text.h"
#include "fmt/format.h"
#include "http/json_extract.h"
#include "server/generation/embed_microbatch.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/state/admission.h"
#include "server/state/session_errors.h"

namespace zo::base::json {

// Binds the JSON keys to the members. A record may also arrive as an array of its four values, so
// treat the order of these entries as part of the request format.
template <>
struct RecordSpec<server::openai_routes::EmbeddingRecordInput> {
  using R = server::openai_routes::EmbeddingRecordInput;
  static constexpr std::string_view kName = "EmbeddingRecordInput";
  static constexpr auto kFields = std::tuple{
      field("id", &R::id),
      field("text", &R::text),
      field("fields", &R::fields, kDefault),
      field("metadata", &R::metadata),
  };
};

// Either key may be left out and keeps its member default: {"max_tokens":256} means an overlap of
// 0. The ranges are not checked here but in the handler, which must do so before any windows are
// cut.
template <>
struct RecordSpec<server::openai_routes::EmbeddingChunking> {
  using R = server::openai_routes::EmbeddingChunking;
  static constexpr std::string_view kName = "EmbeddingChunking";
  static constexpr auto kFields = std::tuple{
      field("max_tokens", &R::max_tokens, kDefault),
      field("overlap_tokens", &R::overlap_tokens, kDefault),
  };
};

// `records` is the one entry that is neither optional nor marked with a default. An absent
// `add_eos` stays true.
template <>
struct RecordSpec<server::openai_routes::EmbeddingRecordsRequest> {
  using R = server::openai_routes::EmbeddingRecordsRequest;
  static constexpr std::string_view kName = "EmbeddingRecordsRequest";
  static constexpr auto kFields = std::tuple{
      field("model", &R::model),
      field("records", &R::records),
      field("render_template", &R::render_template),
      field("chunking", &R::chunking),
      field("pooling", &R::pooling),
      field("normalize", &R::normalize),
      field("add_eos", &R::add_eos, kDefault),
  };
};

}  // namespace zo::base::json

namespace zo::server::openai_routes {

namespace {

// Shared by the record refusals so that they agree on status and code; callers supply just the
// message.
state::ErrorReply records_refusal(std::string message) {
  return state::error_response(400, "invalid_request", std::move(message));
}

// Blank means that nothing is left after trimming, so " \t" counts as well as "". The trimmed view
// serves this test alone; the text that gets embedded keeps its white space.
bool is_blank_text(std::string_view text) { return base::trim_unicode_white_space(text).empty(); }

// The template with every "{name}" replaced by that field's text; an unmatched "{" stays.
base::Result<std::string, state::ErrorReply> render_record_template(std::string_view tmpl,
                                                                    const EmbeddingRecordInput& record,
                                                                    std::size_t record_index) {
  std::string out;
  std::string_view rest = tmpl;
  // Each pass copies the literal part up to the next brace and then handles one placeholder.
  // "Title: {title}" with title "Hello" copies "Title: ", appends "Hello", and ends on the empty
  // remainder.
  while (true) {
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) {
      out += rest;
      return out;
    }
    out += rest.substr(0, open);
    const std::string_view after = rest.substr(open + 1);
    const std::size_t close = after.find('}');
    // Keeps the brace as literal text and goes on behind it, so "Title: {title" comes out
    // unchanged instead of being refused.
    if (close == std::string_view::npos) {
      out += '{';
      rest = after;
      continue;
    }
    // The name is everything up to the first closing brace, taken exactly. "{a{b}" looks up "a{b",
    // and "{ title }" looks up " title " with its spaces, which does not match a field called
    // "title".
    const std::string name(after.substr(0, close));
    auto it = record.fields.find(name);
    if (it == record.fields.end()) {
      return base::err(records_refusal(fmt::format("records[{}] render_template references missing field {}",
                                                   record_index, base::debug_quote(name))));
    }
    // The value goes straight to the output and scanning resumes in the template, so braces inside
    // a field's value are not expanded.
    out += render_field_value(it->second);
    rest = after.substr(close + 1);
  }
}

// The text a record embeds: its "text" as given, else its fields rendered by the template or
// as "key: value" lines.
base::Result<std::string, state::ErrorReply> record_text(const EmbeddingRecordInput& record,
                                                         const std::optional<std::string>& render_template,
                                                         std::size_t i) {
  // The presence of "text" decides, not its content: a blank text is refused even if the record
  // also has fields to fall back on.
  if (record.text) {
    if (is_blank_text(*record.text))
      return base::err(records_refusal(fmt::format("records[{}].text must not be empty", i)));
    return *record.text;
  }
  // Checked before the template is looked at, so a record without fields is refused even when the
  // template has no placeholders.
  if (record.fields.empty())
    return base::err(records_refusal(fmt::format("records[{}] must include text or fields", i)));
  std::string text;
  if (render_template) {
    ZO_TRY(text, render_record_template(*render_template, record, i));
  } else {
    // The separator goes before every line but the first, which leaves no trailing newline. The
    // map is ordered by key, so {"b":2,"a":"x"} gives "a: x\nb: 2" whatever the order in the
    // request.
    bool first = true;
    for (const auto& [key, value] : record.fields) {
      if (!first) text += '\n';
      first = false;
      text += key;
      text += ": ";
      text += render_field_value(value);
    }
  }
  // Catches a template such as "{a}\n" whose field holds a single space. The key lines cannot trip
  // it, since they contain a colon.
  if (is_blank_text(text))
    return base::err(records_refusal(fmt::format("records[{}] rendered text must not be empty", i)));
  return text;
}

// {"object":"list","data":[...],"model":..,"usage":{...}}, written directly: the rows are most
// of it.
std::string embedding_records_json(const std::vector<PreparedEmbeddingChunk>& chunks, const core::EmbeddingMatrix& m,
                                   const std::string& model, std::size_t records) {
  // Sums the tokens as sent to the engine, end-of-sequence ids included; the usage block reports
  // this one number as both prompt and total tokens.
  std::size_t total = 0;
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const PreparedEmbeddingChunk& c = chunks[i];
    total += c.token_count;
    if (i != 0) out += ',';
    out += R"({"object":"embedding_record","id":)";
    base::json::write_string(out, c.id);
    out += R"(,"embedding":[)";
    // Rows lie one after another, so with a dimension of 4 row 2 starts at element 8. Nothing is
    // bounds-checked here: the caller must have verified that the matrix covers every chunk.
    const float* row = m.data.data() + i * m.dim;
    for (std::size_t j = 0; j < m.dim; ++j) {
      if (j != 0) out += ',';
      out += base::json::format_f32(row[j]);
    }
    out += fmt::format(
        R"(],"index":{},"record_index":{},"chunk_index":{},"token_start":{},"token_end":{},"token_count":{})", i,
        c.record_index, c.chunk_index, c.token_start, c.token_end, c.token_count);
    // The key is left out altogether when the record had no metadata; it is not written as null.
    if (c.metadata) {
      out += R"(,"metadata":)";
      out += base::json::write(*c.metadata, base::json::WriteOptions{.sort_keys = true});
    }
    out += '}';
  }
  out += R"(],"model":)";
  base::json::write_string(out, model);
  // fmt reads a doubled brace as one literal brace, so the four after the last placeholder print
  // two: one closes "usage" and one closes the whole object.
  out += fmt::format(R"(,"usage":{{"prompt_tokens":{},"total_tokens":{},"records":{},"chunks":{}}}}})", total, total,
                     records, chunks.size());
  return out;
}

}  // namespace

// Strings go in without quotes or escapes because the result is text to embed. Sorting the keys of
// objects makes equal values render, and so tokenise, alike.
std::string render_field_value(const base::json::Value& value) {
  if (value.is_string()) return value.as_string();
  return base::json::write(value, base::json::WriteOptions{.sort_keys = true});
}

state::ErrorReply tokenization_error(const tokenizer::EngineTokenizerError& error) {
  // The tokenizer error's whole display text follows the prefix; an encode failure's own text
  // already starts with "tokenization failed: ", and it is kept as it reads.
  return records_refusal("tokenization failed: " + error.to_string());
}

// Cuts windows from left to right. For 1000 tokens, a maximum of 400 and an overlap of 100 it
// yields (0,400), (300,700) and (600,1000). A count of 0 would yield the single window (0,0),
// which the caller avoids by refusing empty token lists first.
std::vector<std::pair<std::size_t, std::size_t>> embedding_chunk_windows(std::size_t count, std::size_t max_tokens,
                                                                         std::size_t overlap_tokens) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = std::min(count, start + max_tokens);
    out.emplace_back(start, end);
    // Stops once a window has reached the end. Without this the example of 1000, 400 and 100 would
    // move on to start 900 and stay there, because `end` remains 1000. A huge maximum cannot wrap
    // the sum: the first window starts at 0 and already covers everything.
    if (start + max_tokens >= count) break;
    // `end` was not clamped if this point is reached, so the start advances by the maximum minus
    // the overlap. An overlap as large as the maximum would make that step zero and the loop
    // endless.
    start = end - overlap_tokens;
    if (start >= count) break;
  }
  return out;
}

base::Result<std::vector<PreparedEmbeddingChunk>, state::ErrorReply> prepare_embedding_records(
    const std::vector<EmbeddingRecordInput>& records, const std::optional<std::string>& render_template,
    const EmbeddingChunking& chunking, bool add_eos, const tokenizer::EngineTokenizer& tokenizer) {
  std::vector<PreparedEmbeddingChunk> chunks;
  // Empty when the caller does not want the id or the tokenizer knows none; the windows are then
  // left as cut, without an error.
  const std::optional<std::uint32_t> eos = add_eos ? tokenizer.eos_token_id() : std::nullopt;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const EmbeddingRecordInput& record = records[i];
    if (is_blank_text(record.id)) return base::err(records_refusal(fmt::format("records[{}].id must not be empty", i)));
    ZO_TRY(std::string text, record_text(record, render_template, i));
    ZO_TRY_WITH(auto ids, tokenizer.encode(text, false), tokenization_error);
    if (ids.empty()) return base::err(records_refusal(fmt::format("records[{}] rendered to no tokens", i)));
    const auto windows = embedding_chunk_windows(ids.size(), chunking.max_tokens, chunking.overlap_tokens);
    for (std::size_t k = 0; k < windows.size(); ++k) {
      const auto [start, end] = windows[k];
      PreparedEmbeddingChunk chunk;
      chunk.id = record.id;
      chunk.metadata = record.metadata;
      chunk.tokens.assign(ids.begin() + static_cast<std::ptrdiff_t>(start),
                          ids.begin() + static_cast<std::ptrdiff_t>(end));
      // Appended after the cut, so a window of the full 512 tokens becomes a sequence of 513. The
      // start and end positions keep describing the record's own tokens.
      if (eos) chunk.tokens.push_back(*eos);
      chunk.record_index = i;
      chunk.chunk_index = k;
      chunk.token_start = start;
      chunk.token_end = end;
      // Taken after the append: a window (0,7) with an end-of-sequence id has a count of 8.
      chunk.token_count = chunk.tokens.size();
      chunks.push_back(std::move(chunk));
      // Tested after each chunk, so one very long record stops at the first chunk over the limit
      // instead of building them all. Exactly the maximum number still passes.
      if (chunks.size() > kMaxEmbeddingRecordChunks) {
        return base::err(
            records_refusal(fmt::format("records produced more than {} chunks", kMaxEmbeddingRecordChunks)));
      }
    }
  }
  return chunks;
}

http::Response embedding_records(const state::AppState& state, http::Request& req) {
  auto body = http::json_body<EmbeddingRecordsRequest>(req);
  if (!body.ok()) return std::move(body).error();
  EmbeddingRecordsRequest& request = *body;

  auto live = select_live(state, request.model);
  if (!live.ok()) return live.error().to_http();
  auto pooling = generation::parse_embedding_pooling(request.pooling);
  if (!pooling.ok()) return records_refusal(pooling.error()).to_http();
  const std::string model_id = *live->model_id;
  const bool normalize = request.normalize.value_or(true);
  auto tokenizer = tokenizer_for_live_op(*live, "embedding record ingestion");
  if (!tokenizer.ok()) return tokenizer.error().to_http();

  if (request.records.empty()) return records_refusal("records must not be empty").to_http();
  if (request.records.size() > kMaxEmbeddingRecords) {
    return records_refusal(fmt::format("records must contain at most {} items", kMaxEmbeddingRecords)).to_http();
  }
  // The defaults already satisfy the window cutter's precondition, so only values sent by the
  // client need the checks below.
  EmbeddingChunking chunking;
  if (request.chunking) {
    chunking = *request.chunking;
    if (chunking.max_tokens == 0) return records_refusal("chunking.max_tokens must be greater than 0").to_http();
    // Equality is refused too: windows of 400 overlapping by 400 would never move forward.
    if (chunking.overlap_tokens >= chunking.max_tokens) {
      return records_refusal("chunking.overlap_tokens must be less than chunking.max_tokens").to_http();
    }
  }
  auto chunks =
      prepare_embedding_records(request.records, request.render_template, chunking, request.add_eos, *tokenizer);
  if (!chunks.ok()) return chunks.error().to_http();
  // The limit applies to the whole request, not to a single chunk, and tokens shared by
  // overlapping windows count once for each window.
  std::size_t total = 0;
  for (const PreparedEmbeddingChunk& c : *chunks) total += c.token_count;
  const config::ServerEnvConfig& env = state.env_config();
  if (total > env.embed_max_tokens) {
    return records_refusal(
               fmt::format(
                   "total chunk token count ({}) exceeds maximum ({}); set ZO_ENGINE_EMBED_MAX_TOKENS to override",
                   total, env.embed_max_tokens))
        .to_http();
  }

  // Taken this late so that a refused body never occupies a slot. On the early return below, the
  // local permit is still owned here and goes away with the scope.
  auto permit = state.try_admit(*live);
  if (!permit.ok()) return state::admission_error_response(permit.error()).to_http();
  // A model without a native generation worker (a delegated backend) cannot embed.
  if (!live->service) {
    return state::map_session_error(sdk::EngineSessionError::of(sdk::EngineSessionError::Kind::EmbeddingNotSupported))
        .to_http();
  }
  std::vector<std::vector<std::uint32_t>> seqs;
  seqs.reserve(chunks->size());
  // Copied in chunk order, because the returned rows are matched to the chunks by position alone.
  for (const PreparedEmbeddingChunk& c : *chunks) seqs.push_back(c.tokens);
  // Past the time limit, or with its client gone, the job stops at its next slice.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(env.embed_records_timeout_ms);
  // The time limit runs from just before this call, so tokenising is not counted against it. The
  // permit is moved into the job and must not be used here afterwards.
  auto done = generation::run_embedding_bulk_job(*live->service, std::move(seqs), *pooling, normalize,
                                                 std::move(permit).value(), deadline, req.disconnected);
  // The result has two layers: an empty optional means the wait ended without an outcome, while an
  // inner error is the engine's own failure, handled next.
  if (!done) {
    return state::error_response(503, "service_unavailable",
                                 fmt::format("embedding records timed out after {}ms", env.embed_records_timeout_ms))
        .to_http();
  }
  if (!done->ok()) return map_generation_service_error(done->error()).to_http();
  const core::EmbeddingMatrix& m = done->value();
  // Guards the unchecked row arithmetic in embedding_records_json. Three chunks of dimension 4
  // need 12 floats; a shorter buffer would be read past its end.
  if (m.rows != chunks->size() || m.data.size() < m.rows * m.dim) {
    return state::error_response(
               500, "engine_error",
               fmt::format("embedding failed: the engine returned {} rows for {} chunks", m.rows, chunks->size()))
        .to_http();
  }
  return http::Response::json(200, embedding_records_json(*chunks, m, model_id, request.records.size()));
}

}  // namespace zo::server::openai_routes
