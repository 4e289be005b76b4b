// The form of the audio upload routes (transcriptions, translations): the multipart body read
// field by field into the audio request, with the per-field refusals (a second file, a prompt,
// a temperature that is not zero or not a number, timestamp granularities). The multipart
// framing itself is fuzzed in multipart; here the fields matter.
//
// Input: the form body, its boundary "zo-audio" (as in the seeds); the part size is bounded by
// the body only, as on the route. A refusal is a 400 with an error code, and the fields read
// are pieces of the body.
#include <limits>

#include "fuzz_target.h"
#include "http/multipart.h"
#include "server/openai_routes/audio.h"

ZO_FUZZ_TARGET(audio_form) {
  namespace routes = zo::server::openai_routes;
  const std::string_view body = zo::fuzz::as_text(data, size);
  zo::http::MultipartLimits limits;
  limits.max_part_bytes = std::numeric_limits<std::size_t>::max();
  zo::http::MultipartReader form(body, "zo-audio", limits);
  auto request = routes::parse_audio_request(form);
  if (!request.ok()) {
    ZO_FUZZ_EXPECT(audio_form, request.error().status == 400);
    ZO_FUZZ_EXPECT(audio_form, request.error().body.error.code && !request.error().body.error.message.empty());
    return 0;
  }
  for (const auto* field : {&request->file, &request->model, &request->language, &request->response_format}) {
    if (*field) ZO_FUZZ_EXPECT(audio_form, (*field)->size() <= body.size());
  }
  return 0;
}
