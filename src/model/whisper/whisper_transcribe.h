// Greedy Whisper decoding of a whole signal over consecutive 30-second windows, without
// timestamps, prompts or sampling: the work of one speech transcription or translation job.
//
//   ZO_TRY(SpeechText r, transcribe_speech(model, samples, "en", /*translate=*/false));
//
// The log-mel matrix of the zero-padded signal is computed once (normalised over the whole
// signal); each window runs the encoder once, detects the language when none is known yet,
// decodes at most min(n_text_ctx / 2, n_text_ctx - 4) tokens after the 4-token prompt, and adds
// its bytes as text (invalid UTF-8 replaced). Runs on the calling thread; evaluates at each
// arg-max.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "model/whisper/whisper_model.h"

namespace zo::model::whisper {

inline constexpr std::size_t kWhisperWindowSamples = 480000;
inline constexpr std::size_t kWhisperWindowFrames = 3000;

struct SpeechText {
  std::string text;
  std::optional<std::string> language;  // the language as given, or the detected code
  std::vector<std::uint32_t> tokens;    // the ids decoded in every window, in order (no prompts, no end of text)
};

// Failures: an unknown language code (UnsupportedLanguage carrying the text as given; only
// checked when there are samples) or a model failure (Eval). Zero samples give empty text at
// once with the language as given.
WhisperResult<SpeechText> transcribe_speech(const WhisperModel& model, std::span<const float> samples,
                                            const std::optional<std::string>& language, bool translate);

}  // namespace zo::model::whisper
