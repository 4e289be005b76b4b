// POST /v1/embeddings.
#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "fmt/format.h"
#include "server/generation/embed_microbatch.h"
#include "server/openai/completion_request.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/handlers.h"
#include "server/state/session_errors.h"

namespace zo::server::openai_routes {

namespace {

using TokenLists = std::vector<std::vector<uint32_t>>;

constexpr std::size_t kMaxEmbeddingInputs = 2048;
constexpr std::string_view kTextEmbeddingOp = "text embedding input";

state::ErrorReply embed_refusal(std::string message) {
  return state::error_response(400, "invalid_request", std::move(message));
}

// The token-id lists of the input, one per input, with the model's end-of-sequence id appended
// to every non-empty text (token-id inputs are passed on as given).
base::Result<TokenLists, state::ErrorReply> embedding_input_tokens(const state::LiveState& live,
                                                                   const openai::EmbeddingInput& input) {
  auto refuse_encoding = [](std::string detail) {
    const tokenizer::EngineTokenizerError e{tokenizer::EngineTokenizerError::Kind::Encode, std::move(detail)};
    return base::err(embed_refusal("failed to tokenize embedding input: " + e.to_string()));
  };
  auto encode_one = [&](const std::string& text) -> base::Result<TokenLists, state::ErrorReply> {
    ZO_TRY(tokenizer::EngineTokenizer tok, tokenizer_for_live_op(live, kTextEmbeddingOp));
    auto ids = tok.encode(text, true);
    if (!ids.ok()) return base::err(embed_refusal("failed to tokenize embedding input: " + ids.error().to_string()));
    return TokenLists{std::move(ids).value()};
  };
  // A list of texts is encoded as one batch, so that padding the tokenizer defines applies
  // across the batch as the tokenizer does it.
  auto encode_batch = [&](const std::vector<std::string>& texts) -> base::Result<TokenLists, state::ErrorReply> {
    ZO_TRY(tokenizer::EngineTokenizer tok, tokenizer_for_live_op(live, kTextEmbeddingOp));
    std::vector<std::string_view> views(texts.begin(), texts.end());
    auto encoded = tok.tokenizer().encode_batch(views, /*add_special_tokens=*/false);
    if (!encoded.ok()) return refuse_encoding(encoded.error());
    TokenLists out = std::move(encoded).value();
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (tok.eos_token_id()) out[i].push_back(*tok.eos_token_id());
      // An empty text never becomes a lone end-of-sequence token.
      if (texts[i].empty()) out[i].clear();
    }
    return out;
  };
  if (const auto* text = std::get_if<std::string>(&input.value)) {
    if (text->empty()) return TokenLists{{}};
    return encode_one(*text);
  }
  if (const auto* texts = std::get_if<std::vector<std::string>>(&input.value)) {
    if (texts->empty()) return TokenLists{};
    return encode_batch(*texts);
  }
  if (const auto* ids = std::get_if<std::vector<uint32_t>>(&input.value)) return TokenLists{*ids};
  return std::get<std::vector<std::vector<uint32_t>>>(input.value);
}

bool is_list_input(const openai::EmbeddingInput& input) {
  return std::holds_alternative<std::vector<std::string>>(input.value) ||
         std::holds_alternative<std::vector<std::vector<uint32_t>>>(input.value);
}

// The checks of the inputs, in order: none, an empty one, too many, too many tokens.
base::Status check_embedding_inputs(const TokenLists& lists, bool list_input, const config::ServerEnvConfig& env,
                                    state::ErrorReply& refusal) {
  auto refuse = [&](std::string message) {
    refusal = embed_refusal(std::move(message));
    return base::err(std::string("refused"));
  };
  if (lists.empty()) return refuse("input must not be empty");
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!lists[i].empty()) continue;
    return refuse(list_input ? fmt::format("input[{}] must not be empty", i) : std::string("input must not be empty"));
  }
  if (lists.size() > kMaxEmbeddingInputs) {
    return refuse(fmt::format("input has {} items, exceeding the maximum of {}", lists.size(), kMaxEmbeddingInputs));
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (lists[i].size() > env.embed_max_tokens) {
      return refuse(
          fmt::format("input[{}] token count ({}) exceeds maximum ({}); set ZO_ENGINE_EMBED_MAX_TOKENS to override", i,
                      lists[i].size(), env.embed_max_tokens));
    }
    total += lists[i].size();
  }
  if (total > env.embed_max_batch_tokens) {
    return refuse(
        fmt::format("batch token count ({}) exceeds maximum ({}); set ZO_ENGINE_EMBED_MAX_BATCH_TOKENS to override",
                    total, env.embed_max_batch_tokens));
  }
  return {};
}

// {"object":"list","data":[{"object":"embedding","embedding":[...],"index":i},...],"model":..,
//  "usage":{"prompt_tokens":n,"total_tokens":n}}, written directly: the vectors are most of it.
std::string embedding_response_json(const std::vector<std::vector<float>>& rows, const std::string& model,
                                    std::size_t tokens) {
  std::string out = R"({"object":"list","data":[)";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) out += ',';
    out += R"({"object":"embedding","embedding":[)";
    for (std::size_t j = 0; j < rows[i].size(); ++j) {
      if (j != 0) out += ',';
      out += base::json::write(base::json::Value(rows[i][j]));
    }
    out += R"(],"index":)" + std::to_string(i) + '}';
  }
  out += R"(],"model":)" + base::json::write(base::json::Value(model));
  out +=
      R"(,"usage":{"prompt_tokens":)" + std::to_string(tokens) + R"(,"total_tokens":)" + std::to_string(tokens) + "}}";
  return out;
}

state::ErrorReply embedding_timeout(std::uint64_t ms) {
  return state::error_response(503, "service_unavailable", fmt::format("embedding request timed out after {}ms", ms));
}

}  // namespace

http::Response openai_embeddings(const state::AppState& state, http::Request& req) {
  auto body = read_openai_body(req);
  if (!body.ok()) return std::move(body).error();
  auto request = openai::parse_embedding_request_body(*body);
  if (!request.ok()) return openai_body_rejection(request.error());
  auto live = select_live(state, request->model);
  if (!live.ok()) return live.error().to_http();
  if (request->encoding_format && *request->encoding_format != "float") {
    return state::error_response(400, "unsupported_parameter", "encoding_format currently supports only 'float'")
        .to_http();
  }
  if (request->dimensions) {
    return state::error_response(400, "unsupported_parameter",
                                 "dimensions is not supported; ZO returns the model's native embedding dimension")
        .to_http();
  }
  auto pooling = generation::parse_embedding_pooling(request->pooling);
  if (!pooling.ok()) return embed_refusal(pooling.error()).to_http();
  const bool normalize = request->normalize.value_or(true);
  auto lists = embedding_input_tokens(*live, request->input);
  if (!lists.ok()) return lists.error().to_http();
  const bool list_input = is_list_input(request->input);
  const config::ServerEnvConfig& env = state.env_config();
  state::ErrorReply refusal;
  if (!check_embedding_inputs(*lists, list_input, env, refusal).ok()) return refusal.to_http();
  std::size_t total_tokens = 0;
  for (const auto& l : *lists) total_tokens += l.size();

  // A live state without a generation service (made by hand in route tests; start-up publishes
  // only models whose service runs) has no engine to run the vectors on: answered 501 before
  // admission, where going on would dereference the missing service.
  if (!live->service) return state::not_implemented_response(req.method, req.path).to_http();
  auto permit = state.try_admit(*live);
  if (!permit.ok()) return state::admission_error_response(permit.error()).to_http();

  // A batch past the timeout, or whose client went away, stops at its next slice: run to its end
  // it would hold the model's worker, between the steps of every open stream, and its admission
  // permit for up to 2048 inputs whose result nobody reads any more. A single input already
  // handed over still runs and keeps its permit until then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(env.embed_timeout_ms);
  std::vector<std::vector<float>> rows;
  if (list_input) {
    auto done = generation::run_embedding_bulk_job(*live->service, *lists, *pooling, normalize,
                                                   std::move(permit).value(), deadline, req.disconnected);
    if (!done) return embedding_timeout(env.embed_timeout_ms).to_http();
    if (!done->ok()) return map_generation_service_error(done->error()).to_http();
    const core::EmbeddingMatrix& m = done->value();
    // One row per input is what the items below read: a matrix with fewer rows would be read
    // past its end, so a short answer of the engine fails the request instead.
    if (m.rows != lists->size()) {
      return state::error_response(500, "engine_error",
                                   "embedding failed: the engine returned " + std::to_string(m.rows) + " rows for " +
                                       std::to_string(lists->size()) + " inputs")
          .to_http();
    }
    for (std::size_t i = 0; i < m.rows; ++i) rows.push_back(m.row(i));
  } else {
    // The micro-batcher is made with the service; without it the single input has nowhere to
    // run (the same 501 as a missing service).
    if (!live->embeddings) return state::not_implemented_response(req.method, req.path).to_http();
    auto done =
        live->embeddings->embed(std::move(lists->front()), *pooling, normalize, std::move(permit).value(), deadline);
    if (!done) return embedding_timeout(env.embed_timeout_ms).to_http();
    if (!done->ok()) return state::map_session_error(done->error()).to_http();
    rows.push_back(std::move(*done).value());
  }
  return http::Response::json(200, embedding_response_json(rows, *live->model_id, total_tokens));
}

}  // namespace zo::server::openai_routes
