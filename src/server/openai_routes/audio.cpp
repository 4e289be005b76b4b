#include "server/openai_routes/audio.h"

#include <charconv>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "server/multimodal/audio_decode.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/state/admission.h"
#include "server/state/served_model.h"

namespace zo::server::openai_routes {
namespace {

constexpr std::uint32_t kAudioSampleRate = 16000;
constexpr std::size_t kAudioSampleCap = 57'600'000;  // one hour at 16 kHz

state::ErrorReply audio_refusal(std::string_view code, std::string message) {
  return state::error_response(400, code, std::move(message));
}

// A 32-bit float as Rust's `str::parse::<f32>` reads it: an optional sign, decimal digits with
// an optional fraction and exponent, or "inf", "infinity", "nan" in any case; nothing around it.
std::optional<float> parse_audio_f32(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // from_chars also takes "nan(...)" with a payload, which is not a number's text.
  if (body.empty() || body[0] == '+' || body[0] == '-' || body.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  float value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  const bool whole = end == body.data() + body.size();
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large overflows to infinity, too small underflows to zero, as Rust rounds.
    std::size_t e = body.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < body.size() && body[e + 1] == '-';
    value = tiny ? 0.0f : std::numeric_limits<float>::infinity();
  }
  return negative ? -value : value;
}

// The duration as the shortest decimal that reads back as the same 32-bit value.
std::string verbose_json(AudioTask task, const std::string& language, float duration, const std::string& text) {
  std::string out = R"({"task":)";
  out += task == AudioTask::Translate ? R"("translate")" : R"("transcribe")";
  out += R"(,"language":)" + base::json::write(base::json::Value(language));
  out += R"(,"duration":)" + base::json::format_f32(duration);
  out += R"(,"text":)" + base::json::write(base::json::Value(text));
  out += R"(,"segments":[]})";
  return out;
}

}  // namespace

base::Result<AudioRequest, state::ErrorReply> parse_audio_request(http::MultipartReader& form) {
  AudioRequest request;
  for (;;) {
    auto next = form.next();
    if (!next.ok()) {
      return base::err(audio_refusal("invalid_request", "invalid multipart audio request: " + next.error().message));
    }
    if (!next->has_value()) return request;
    http::MultipartPart& part = **next;
    const std::string& name = part.name;
    if (name == "file") {
      if (request.file) {
        return base::err(audio_refusal("invalid_request", "multipart field 'file' may only be provided once"));
      }
      request.file = std::move(part.data);
    } else if (name == "model") {
      request.model = std::move(part.data);
    } else if (name == "language") {
      request.language = std::move(part.data);
    } else if (name == "response_format") {
      request.response_format = std::move(part.data);
    } else if (name == "prompt") {
      if (!part.data.empty()) {
        return base::err(
            audio_refusal("unsupported_parameter", "prompt is not yet supported by the native Whisper decoder"));
      }
    } else if (name == "temperature") {
      const std::optional<float> t = parse_audio_f32(part.data);
      if (!t) return base::err(audio_refusal("invalid_request", "temperature must be a finite number"));
      if (*t != 0.0f) {
        return base::err(audio_refusal("unsupported_parameter",
                                       "native Whisper currently supports greedy decoding only (temperature=0)"));
      }
    } else if (name == "timestamp_granularities" || name == "timestamp_granularities[]") {
      return base::err(audio_refusal("unsupported_parameter",
                                     "timestamp_granularities require timestamp decoding, which is not yet supported"));
    }
  }
}

http::Response serve_audio(const state::AppState& state, http::Request& req, AudioTask task) {
  http::MultipartLimits limits;
  limits.max_part_bytes = std::numeric_limits<std::size_t>::max();  // the body limit bounds the upload
  auto form = http::multipart_form(req, limits);
  if (!form.ok()) return std::move(form).error();
  auto parsed = parse_audio_request(*form);
  if (!parsed.ok()) return parsed.error().to_http();
  AudioRequest request = std::move(parsed).value();

  auto live = select_live(state, request.model);
  if (!live.ok()) return live.error().to_http();
  // The served model is resolved once, at its first look, into one value every route reads:
  // its family comes from the manifest's "model_family" (model_family_from_artifacts) and is
  // turned into the family's traits there, so this route asks the speech trait rather than
  // comparing the family name itself; only "whisper" carries it, and an unknown family does not.
  if (!state::served_model(*live)->family_facts.speech_model) {
    return audio_refusal("invalid_request", "audio transcription/translation requires a loaded native Whisper model")
        .to_http();
  }
  if (!request.file) return audio_refusal("invalid_request", "multipart field 'file' is required").to_http();

  auto decoded = state.media_preprocessor().run<std::vector<float>>(
      [file = std::move(*request.file)](
          const state::BlockingTaskControl&) -> base::Result<std::vector<float>, state::ErrorReply> {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
        auto samples = multimodal::decode_audio_waveform(bytes, kAudioSampleRate, kAudioSampleCap);
        if (!samples.ok()) return base::err(audio_refusal("invalid_audio", samples.error().message));
        return std::move(samples).value();
      },
      req.disconnected);
  if (!decoded.ok()) return decoded.error().to_http();
  std::vector<float> samples = std::move(decoded).value();
  const float duration = static_cast<float>(samples.size()) / static_cast<float>(kAudioSampleRate);

  std::optional<std::string> language = std::move(request.language);
  if (language && base::trim_unicode_white_space(*language).empty()) language.reset();
  const std::string format = request.response_format.value_or("json");
  if (format != "json" && format != "text" && format != "verbose_json") {
    return audio_refusal("unsupported_parameter",
                         "response_format '" + format + "' is unsupported; use json, text, or verbose_json")
        .to_http();
  }

  // A model this build does not serve natively has no generation worker, now or later: it is
  // refused as a route not built ("not supported yet", 501) instead of being admitted and then
  // answered as a worker that is gone (503), which would invite retries that can never succeed.
  if (!live->service) return state::not_implemented_response(req.method, req.path).to_http();
  auto permit = state.try_admit(*live);
  if (!permit.ok()) return state::admission_error_response(permit.error()).to_http();
  const bool translate = task == AudioTask::Translate;
  auto done = live->service->execute<sdk::SpeechTranscription>(
      [samples = std::move(samples), language, translate,
       permit = std::move(permit).value()](sdk::EngineSession& session) mutable {
        auto result = session.transcribe_speech(samples, language, translate);
        // The permit goes before the reply, so a next request may be admitted while it travels.
        { [[maybe_unused]] generation::AdmissionPermit released = std::move(permit); }
        samples = {};
        return result;
      });
  if (!done.ok()) return map_generation_service_error(done.error()).to_http();
  const sdk::SpeechTranscription& result = *done;
  if (format == "text") return http::Response::text(200, result.text);
  if (format == "verbose_json") {
    return http::Response::json(200, verbose_json(task, result.language.value_or("unknown"), duration, result.text));
  }
  return http::Response::json(200, R"({"text":)" + base::json::write(base::json::Value(result.text)) + "}");
}

}  // namespace zo::server::openai_routes
