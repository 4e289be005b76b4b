/*
 * Reads completion and embedding bodies through the generic JSON binder, which comes back here for
 * the two fields that accept several shapes. Those are settled by trying the variant's
 * alternatives in declaration order, so reordering a variant in the header changes which shape
 * wins.
 */
#include "server/openai/completion_request.h"

#include "core/engine/multimodal_inputs_json.h"

namespace zo::server::openai {

base::Result<OpenAiCompletionHttpRequest, base::json::BindError> parse_completion_request_body(std::string_view body) {
  return base::json::from_text<OpenAiCompletionHttpRequest>(body);
}

base::Result<OpenAiEmbeddingRequest, base::json::BindError> parse_embedding_request_body(std::string_view body) {
  return base::json::from_text<OpenAiEmbeddingRequest>(body);
}

}  // namespace zo::server::openai

namespace zo::base::json {
namespace {

// Tries each alternative of an untagged choice in order; the first that reads wins.
template <class Variant, size_t I = 0>
bool read_first_fitting(const Cursor& c, Variant& out) {
  if constexpr (I == std::variant_size_v<Variant>) {
    return false;
  } else {
    // A fresh value per attempt keeps a half-read list, such as ["a", 1] tried as texts, out of
    // the result; `out` is assigned only after a complete read. An empty list fits the list of
    // texts, so the token-id alternatives after it never see one.
    std::variant_alternative_t<I, Variant> v{};
    if (try_read(c, v)) {
      out = std::move(v);
      return true;
    }
    return read_first_fitting<Variant, I + 1>(c, out);
  }
}

}  // namespace

BindStatus Binder<server::openai::OpenAiPromptInput>::read(const Cursor& c, server::openai::OpenAiPromptInput& out) {
  if (read_first_fitting(c, out.value)) return {};
  return err(c.untagged_mismatch("OpenAiPromptInput"));
}

BindStatus Binder<server::openai::EmbeddingInput>::read(const Cursor& c, server::openai::EmbeddingInput& out) {
  if (read_first_fitting(c, out.value)) return {};
  return err(c.untagged_mismatch("EmbeddingInput"));
}

}  // namespace zo::base::json
