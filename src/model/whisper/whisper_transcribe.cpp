/*
 * Decodes a signal window by window, steering each pick with masks that are built once before the
 * loop. One mask keeps special and timestamp ids out of the text, a second also bars the blank and
 * end tokens from the first pick, and a third leaves only language ids for detection. A detected
 * language carries over to later windows, while the decoder caches and generated ids start afresh
 * in each window. Text and token ids accumulate across windows.
 */
#include "model/whisper/whisper_transcribe.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/text.h"
#include "mlx_sys/ops.h"

namespace zo::model::whisper {

namespace {

// [1, n_vocab] float32 of 0, with -inf at the listed ids below n_vocab.
MlxArray whisper_mask(std::size_t n_vocab, std::span<const std::uint32_t> blocked, bool allow_only_listed) {
  const float neg = -std::numeric_limits<float>::infinity();
  // With allow_only_listed the two values swap: every id starts at -inf and the listed ones become
  // 0.
  std::vector<float> m(n_vocab, allow_only_listed ? neg : 0.0f);
  for (std::uint32_t id : blocked) {
    if (id < n_vocab) m[id] = allow_only_listed ? 0.0f : neg;
  }
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(m), {1, static_cast<int32_t>(n_vocab)});
}

MlxArray whisper_tokens(std::span<const std::uint32_t> ids) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(ids.data()), ids.size() * 4);
  return MlxArray::from_raw_data(bytes, {1, static_cast<int32_t>(ids.size())}, MlxDtype::Uint32);
}

}  // namespace

WhisperResult<SpeechText> transcribe_speech(const WhisperModel& model, std::span<const float> samples,
                                            const std::optional<std::string>& language, bool translate) {
  // Leaves before the language check, and keeps an empty signal from reaching the mel step with
  // zero windows.
  if (samples.empty()) return SpeechText{"", language, {}};
  const WhisperTokenizer& tok = model.tokenizer;
  if (language && !tok.language_token(*language)) {
    return base::err(WhisperError(WhisperError::Kind::UnsupportedLanguage, *language));
  }
  // Rounds up: 480000 samples make one window, 480001 make two, the second nearly all zero
  // padding.
  const std::size_t windows = (samples.size() + kWhisperWindowSamples - 1) / kWhisperWindowSamples;
  std::vector<float> padded(windows * kWhisperWindowSamples, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  const std::size_t n_mels = model.dims.n_mels;
  const LogMel log_mel = model.mel.log_mel(padded);
  padded = {};
  const std::vector<float>& mel = log_mel.values;
  const std::size_t frames = log_mel.frames;
  const std::size_t n_vocab = model.dims.n_vocab;
  const std::size_t n_ctx = model.dims.n_text_ctx;
  const std::size_t blocks = model.decoder.blocks.size();

  std::vector<std::uint32_t> suppressed = tok.suppress_tokens();
  // For 51865 ids this adds 50364 to 51864, since decoding runs without timestamps.
  for (std::size_t id = tok.timestamp_begin(); id < n_vocab; ++id) suppressed.push_back(static_cast<std::uint32_t>(id));
  const MlxArray suppress_mask = whisper_mask(n_vocab, suppressed, false);
  const std::uint32_t initial_blocked[] = {tok.blank(), tok.eot()};
  const MlxArray initial_mask = whisper_mask(n_vocab, initial_blocked, false);
  std::vector<std::uint32_t> language_ids;
  for (const WhisperLanguage& l : tok.languages()) language_ids.push_back(l.token);
  const MlxArray language_mask = whisper_mask(n_vocab, language_ids, true);

  std::optional<std::string> detected;
  std::string text;
  std::vector<std::uint32_t> tokens;
  for (std::size_t w = 0; w < windows; ++w) {
    std::vector<float> window(kWhisperWindowFrames * n_mels, 0.0f);
    const std::size_t first = w * kWhisperWindowFrames;
    // Frames missing at the end of the matrix stay zero in the window, so the encoder input keeps
    // one fixed shape.
    const std::size_t count = std::min(kWhisperWindowFrames, frames > first ? frames - first : 0);
    std::copy_n(mel.begin() + static_cast<std::ptrdiff_t>(first * n_mels), count * n_mels, window.begin());
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(window.data()),
                                              window.size() * sizeof(float));
    const MlxArray x = MlxArray::from_raw_data(
        bytes, {1, static_cast<int32_t>(kWhisperWindowFrames), static_cast<int32_t>(n_mels)}, MlxDtype::Float32);
    const MlxArray xa = encoder_forward(model.encoder, x);

    std::string code = language ? *language : detected.value_or("");
    if (!language && !detected) {
      // Detection uses caches of its own, because the real prompt below starts again at position 0
      // and needs empty ones.
      KvCaches self(blocks), cross(blocks);
      const std::uint32_t sot[] = {tok.sot()};
      const MlxArray logits = decoder_forward(model.decoder, whisper_tokens(sot), xa, 0, self, cross);
      ZO_TRY(const std::uint32_t best, argmax_with_masks(logits, 0, n_vocab, language_mask, nullptr));
      auto found = std::find_if(tok.languages().begin(), tok.languages().end(),
                                [&](const WhisperLanguage& l) { return l.token == best; });
      // If the pick is not in the table, this window falls back to "en" and detected stays empty,
      // so the next window tries again.
      if (found != tok.languages().end()) detected = found->code;
      code = found != tok.languages().end() ? found->code : "en";
    }
    // The dereference holds because a given language was checked at the start, and otherwise the
    // code comes from the table or is "en".
    const std::uint32_t prompt[] = {tok.sot(), *tok.language_token(code),
                                    translate ? tok.translate() : tok.transcribe(), tok.no_timestamps()};
    KvCaches self(blocks), cross(blocks);
    MlxArray logits = decoder_forward(model.decoder, whisper_tokens(prompt), xa, 0, self, cross);
    // Index 3 is the last of the four prompt positions, the one that predicts the first text
    // token.
    ZO_TRY(std::uint32_t current, argmax_with_masks(logits, 3, n_vocab, suppress_mask, &initial_mask));
    std::vector<std::uint32_t> generated;
    while (current != tok.eot()) {
      const std::size_t l = generated.size();
      // With n_ctx 448 the loop stops at 224 tokens. The second test keeps position l + 4 below
      // n_ctx; the token picked but not yet stored is dropped.
      if (l >= n_ctx / 2 || l + 4 >= n_ctx) break;
      generated.push_back(current);
      const std::uint32_t step[] = {current};
      // The prompt fills positions 0 to 3, so the first generated token goes to 4. Earlier tokens
      // are not passed again; the caches carry them.
      logits = decoder_forward(model.decoder, whisper_tokens(step), xa, l + 4, self, cross);
      ZO_TRY(current, argmax_with_masks(logits, 0, n_vocab, suppress_mask, nullptr));
    }
    std::string window_bytes;
    for (std::uint32_t id : generated) {
      // Ids from the end token upwards have no entry in the byte table; they stay in tokens but
      // add no text.
      if (id < tok.eot()) window_bytes += tok.bytes()[id];
    }
    // Converts a whole window at once because one UTF-8 character may be split over several
    // tokens.
    text += base::utf8_lossy(window_bytes);
    tokens.insert(tokens.end(), generated.begin(), generated.end());
  }
  SpeechText result;
  result.text = std::string(base::trim_unicode_white_space(text));
  result.language = language ? language : detected;
  result.tokens = std::move(tokens);
  return result;
}

}  // namespace zo::model::whisper
