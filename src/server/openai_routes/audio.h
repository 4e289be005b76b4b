// POST /v1/audio/transcriptions and /v1/audio/translations: a multipart form of the OpenAI audio
// API with one audio file, answered with the text the model's native Whisper speech model makes
// of it ("json", "text" or "verbose_json").
//
// The file is decoded on the blocking pool under the media preprocessor's cap and time limit;
// then the request is admitted and one job runs the whole transcription on the model's
// generation worker, which releases the admission permit before it replies. The route waits
// for the reply without a time limit.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "http/message.h"
#include "http/multipart.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"

namespace zo::server::openai_routes {

enum class AudioTask { Transcribe, Translate };

// The form as read: the per-field refusals (prompt, temperature, timestamps, a second file)
// happen while it is read; response_format is checked later, after decoding.
struct AudioRequest {
  std::optional<std::string> file;
  std::optional<std::string> model;
  std::optional<std::string> language;
  std::optional<std::string> response_format;
};

base::Result<AudioRequest, state::ErrorReply> parse_audio_request(http::MultipartReader& form);

http::Response serve_audio(const state::AppState& state, http::Request& req, AudioTask task);
inline http::Response audio_transcriptions(const state::AppState& state, http::Request& req) {
  return serve_audio(state, req, AudioTask::Transcribe);
}
inline http::Response audio_translations(const state::AppState& state, http::Request& req) {
  return serve_audio(state, req, AudioTask::Translate);
}

}  // namespace zo::server::openai_routes
