/*
 * Turns WAV or MP3 bytes into mono float samples at a requested rate, and separately cuts a
 * waveform into fixed-length frames. decode_audio_waveform picks the format by the leading bytes,
 * decodes only about as much as the sample cap needs, mixes the channels down, resamples, and cuts
 * to the cap. WAV is parsed here in two steps, open_wav for the header and read_wav_samples for
 * the data, while MP3 goes through libmpg123, which mixes down as it decodes. Failures come back
 * as error results.
 */
#include "server/multimodal/audio_decode.h"

#include <mpg123.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

namespace zo::server::multimodal {

namespace {

// Assembling the value from bytes works at any alignment and on any host byte order. The caller
// must have checked that four bytes are there.
std::uint32_t le_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}
std::uint16_t le_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

bool is_wav(std::span<const std::uint8_t> b) { return b.size() >= 4 && std::memcmp(b.data(), "RIFF", 4) == 0; }
// Accepts an ID3 tag or an MPEG frame sync, eleven set bits: for FF FB, 0xFB & 0xE0 is 0xE0. This
// only selects the decoder; the stream may still fail to decode.
bool is_mp3(std::span<const std::uint8_t> b) {
  if (b.size() >= 3 && std::memcmp(b.data(), "ID3", 3) == 0) return true;
  return b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0;
}

// Rounds up and saturates at UINT64_MAX instead of wrapping. `den` must not be zero.
std::uint64_t ceil_div_u128(unsigned __int128 num, std::uint64_t den) {
  const unsigned __int128 q = (num + den - 1) / den;
  return q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
}

}  // namespace

// Walks the chunks until "data" and skips those it does not know; "fmt " must come first. The
// reader's `data` is a view into `b`, so the input bytes must outlive it.
base::Result<WavReader, std::string> open_wav(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return base::err(std::string("no RIFF/WAVE header"));
  }
  WavReader r;
  bool have_fmt = false;
  std::size_t pos = 12;
  while (true) {
    // `pos` never exceeds the size, since it starts at 12 after the length check and each step
    // stays below what is left. The subtraction therefore cannot wrap.
    if (b.size() - pos < 8) return base::err(std::string(have_fmt ? "no data chunk" : "no fmt chunk"));
    const std::uint8_t* id = b.data() + pos;
    const std::uint64_t len = le_u32(b.data() + pos + 4);
    pos += 8;
    const std::size_t avail = b.size() - pos;
    if (std::memcmp(id, "fmt ", 4) == 0) {
      if (len < 16 || len > avail) return base::err(std::string("malformed fmt chunk"));
      const std::uint8_t* f = b.data() + pos;
      std::uint16_t tag = le_u16(f);
      r.header.channels = le_u16(f + 2);
      r.header.sample_rate = le_u32(f + 4);
      const std::uint16_t block_align = le_u16(f + 12);
      r.header.bits_per_sample = le_u16(f + 14);
      if (tag == 0xFFFE) {  // WAVE_FORMAT_EXTENSIBLE: the sub-format's first two bytes are the tag
        if (len < 40) return base::err(std::string("malformed extensible fmt chunk"));
        tag = le_u16(f + 24);
      }
      if (tag != 1 && tag != 3) return base::err("unsupported WAV format tag " + std::to_string(tag));
      // The sample width is the block alignment divided by the channel count: a header without
      // channels would divide by zero.
      if (r.header.channels == 0) return base::err(std::string("invalid channel count 0"));
      // Every later step divides by or scales with the rate; a file without one has no timing.
      if (r.header.sample_rate == 0) return base::err(std::string("invalid sample rate 0"));
      if (block_align == 0 || block_align % r.header.channels != 0) {
        return base::err("invalid block alignment " + std::to_string(block_align));
      }
      // The width is that of the container, not the bit depth: 24-bit stereo with a block
      // alignment of 8 has 8 / 2 = 4 bytes per sample.
      r.header.bytes_per_sample = static_cast<std::uint16_t>(block_align / r.header.channels);
      const std::uint16_t bits = r.header.bits_per_sample, width = r.header.bytes_per_sample;
      r.header.kind = tag == 3 ? WavSampleKind::Float : WavSampleKind::Int;
      const bool int_ok = tag == 1 && ((bits == 8 && width == 1) || (bits == 16 && width == 2) ||
                                       (bits == 24 && (width == 3 || width == 4)) || (bits == 32 && width == 4));
      const bool float_ok = tag == 3 && bits == 32 && width == 4;
      if (!int_ok && !float_ok) {
        return base::err("unsupported sample format: " + std::to_string(bits) + " bits in " + std::to_string(width) +
                         " bytes");
      }
      have_fmt = true;
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!have_fmt) return base::err(std::string("data chunk before fmt chunk"));
      r.declared_data_bytes = len;
      // A data chunk cut short is not an error yet. The declared length is kept beside the shorter
      // view, so that read_wav_samples can decide whether the missing part was needed.
      r.data = b.subspan(pos, static_cast<std::size_t>(std::min<std::uint64_t>(len, avail)));
      return r;
    } else if (len > avail) {
      return base::err(std::string("chunk extends past the end of the file"));
    }
    // Chunks are padded to an even length, so a length of 5 advances by 6. The 64-bit `len` keeps
    // the addition from wrapping.
    const std::uint64_t step = len + (len & 1);
    if (step >= avail) return base::err(std::string(have_fmt ? "no data chunk" : "no fmt chunk"));
    pos += static_cast<std::size_t>(step);
  }
}

// Returns interleaved samples, with integers scaled to the range -1 to 1. The width is a divisor
// below, so the reader must come from a successful open_wav.
MediaResult<std::vector<float>> read_wav_samples(const WavReader& reader, std::optional<std::uint64_t> frame_limit) {
  const WavHeader& h = reader.header;
  std::uint64_t limit = UINT64_MAX;
  if (frame_limit) {
    std::uint64_t n = 0;
    // The limit counts frames and becomes samples here: 100 stereo frames are 200 samples. If the
    // product overflows, no limit applies.
    if (!__builtin_mul_overflow(*frame_limit, std::uint64_t{std::max<std::uint16_t>(h.channels, 1)}, &n)) limit = n;
  }
  const std::size_t width = h.bytes_per_sample;
  const std::uint64_t declared = reader.declared_data_bytes / width;
  const std::uint64_t present = reader.data.size() / width;
  const std::uint64_t want = std::min(declared, limit);
  // Only the wanted part must be present. With 1000 samples declared and 600 there, a limit of 500
  // succeeds and a limit of 800 fails.
  if (want > present) {
    return base::err(
        MediaError::invalid_input("failed to decode WAV audio: data chunk is shorter than its header says"));
  }
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(want));
  // Full scale is 2^(bits - 1): for 16 bits the factor is 2^-15, so -32768 becomes -1.0 and 32767
  // stays just below 1.
  const float scale = std::ldexp(1.0f, -(std::max<int>(h.bits_per_sample, 1) - 1));
  const std::uint8_t* p = reader.data.data();
  for (std::uint64_t i = 0; i < want; ++i, p += width) {
    if (h.kind == WavSampleKind::Float) {
      float f = 0;
      std::memcpy(&f, p, 4);
      out.push_back(f);
      continue;
    }
    std::int32_t v = 0;
    switch (h.bits_per_sample) {
      // 8-bit WAV samples are unsigned with silence at 128, unlike the wider ones, which are
      // signed.
      case 8: v = static_cast<std::int32_t>(p[0]) - 128; break;
      case 16: v = static_cast<std::int16_t>(le_u16(p)); break;
      case 24:
        // The shift left puts the sign bit of the 24-bit value at bit 31, and the signed shift
        // back extends it: FF FF FF becomes -1. In a 4-byte container the last byte is ignored.
        v = static_cast<std::int32_t>((std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16)
                                      << 8) >>
            8;
        break;
      default: v = static_cast<std::int32_t>(le_u32(p)); break;
    }
    out.push_back(static_cast<float>(v) * scale);
  }
  return out;
}

MediaResult<std::pair<std::vector<float>, std::uint32_t>> decode_mp3_mono(std::span<const std::uint8_t> bytes,
                                                                          const AudioFraming& framing) {
  static std::once_flag init_once;
  // The library is initialised once per process, even when several threads decode their first file
  // together.
  std::call_once(init_once, [] { mpg123_init(); });
  auto fail = [](const std::string& why) {
    return base::err(MediaError::invalid_input("failed to decode MP3 audio: " + why));
  };
  int rc = 0;
  std::unique_ptr<mpg123_handle, void (*)(mpg123_handle*)> mh(mpg123_new(nullptr, &rc), mpg123_delete);
  if (!mh) return fail(mpg123_plain_strerror(rc));
  mpg123_param(mh.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0);
  // Clearing the format table and allowing only 32-bit float output is what makes the cast of the
  // decoded buffer to float valid below.
  mpg123_format_none(mh.get());
  const long* rates = nullptr;
  std::size_t rate_count = 0;
  mpg123_rates(&rates, &rate_count);
  for (std::size_t i = 0; i < rate_count; ++i) {
    mpg123_format(mh.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  }
  if (mpg123_open_feed(mh.get()) != MPG123_OK) return fail(mpg123_strerror(mh.get()));
  // The whole input is fed before decoding starts, so MPG123_NEED_MORE in the loop means the end
  // of the stream, not a wait.
  if (mpg123_feed(mh.get(), bytes.data(), bytes.size()) != MPG123_OK) return fail(mpg123_strerror(mh.get()));

  std::vector<float> mono;
  std::uint32_t rate = 0;
  int channels = 1;
  bool any_format = false;
  const std::uint64_t frame_len = std::max<std::uint32_t>(framing.frame_length, 1);
  const std::uint64_t target = std::max<std::uint32_t>(framing.sample_rate, 1);
  for (;;) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    std::size_t got = 0;
    const int r = mpg123_decode_frame(mh.get(), &num, &audio, &got);
    // The format is reported before the samples it applies to, so `channels` and `rate` are set
    // before they are used.
    if (r == MPG123_NEW_FORMAT) {
      long frame_rate = 0;
      int enc = 0;
      mpg123_getformat(mh.get(), &frame_rate, &channels, &enc);
      rate = static_cast<std::uint32_t>(std::max<long>(frame_rate, 0));
      channels = std::max(channels, 1);
      any_format = true;
      continue;
    }
    if (r == MPG123_NEED_MORE || r == MPG123_DONE) break;  // the stream is over
    if (r != MPG123_OK) return fail(mpg123_strerror(mh.get()));
    const std::size_t n = got / sizeof(float);
    const auto* f = reinterpret_cast<const float*>(audio);
    for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= n; i += static_cast<std::size_t>(channels)) {
      float sum = 0;
      for (int c = 0; c < channels; ++c) sum += f[i + static_cast<std::size_t>(c)];
      mono.push_back(sum / static_cast<float>(channels));
    }
    if (framing.max_frames) {
      // Stops once there is enough source audio for one frame more than asked. For 16000 frames of
      // length 1 at 16000 Hz from a 48000 Hz stream that is 16001 * 48000 / 16000 = 48003 samples.
      // The 128-bit product cannot overflow.
      const unsigned __int128 need = static_cast<unsigned __int128>(frame_len) *
                                     (std::uint64_t{*framing.max_frames} + 1) * std::max<std::uint32_t>(rate, 1);
      if (mono.size() >= ceil_div_u128(need, target)) break;
    }
  }
  // The decoder reads one MPEG stream and has no track list to probe: a stream in which it
  // finds no MPEG frame at all is the input that cannot be probed as MP3, and fails like a
  // probe failure; "MP3 stream has no audio track" has no counterpart here.
  if (!any_format) return fail("no MPEG audio frame found");
  if (rate == 0) return base::err(MediaError::invalid_input("MP3 stream declares no sample rate"));
  return std::pair{std::move(mono), rate};
}

// Averages each group of `channels` samples. An incomplete last group is still divided by the full
// count, so stereo {1, 3, 5} gives {2, 2.5}.
std::vector<float> downmix_to_mono(std::span<const float> samples, std::uint32_t channels) {
  if (channels <= 1) return std::vector<float>(samples.begin(), samples.end());
  std::vector<float> out;
  out.reserve((samples.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < samples.size(); i += channels) {
    float sum = 0;
    for (std::size_t c = i; c < std::min<std::size_t>(i + channels, samples.size()); ++c) sum += samples[c];
    out.push_back(sum / static_cast<float>(channels));
  }
  return out;
}

std::vector<float> resample_linear(std::span<const float> in, std::uint32_t from_rate, std::uint32_t to_rate) {
  if (in.empty() || from_rate == 0 || to_rate == 0 || from_rate == to_rate)
    return std::vector<float>(in.begin(), in.end());
  const double ratio = static_cast<double>(to_rate) / static_cast<double>(from_rate);
  // The output length is rounded but at least 1. Three samples from 8000 to 16000 Hz give six,
  // read at positions 0, 0.5, 1, 1.5, 2 and 2.5.
  const auto n = static_cast<std::size_t>(std::max(std::round(ratio * static_cast<double>(in.size())), 1.0));
  const std::size_t last = in.size() - 1;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double p = static_cast<double>(i) / ratio;
    const double k = std::floor(p);
    const auto ki = static_cast<std::size_t>(k);
    // Clamping both indices repeats the last sample past the end: position 2.5 of three samples
    // reads in[2] twice.
    const float a = in[std::min(ki, last)], b = in[std::min(ki + 1, last)];
    out[i] = a + (b - a) * static_cast<float>(p - k);
  }
  return out;
}

// Cuts or pads the waveform to whole frames. With a frame length of 400, 1000 samples make 3
// frames and 1200 values, the last 200 of them zero.
MediaResult<PreprocessedAudio> frame_resampled_waveform(std::vector<float> waveform, const AudioFraming& framing) {
  if (waveform.empty()) return base::err(MediaError::invalid_input("audio contains no samples"));
  const std::uint64_t len = std::max<std::uint32_t>(framing.frame_length, 1);
  std::uint64_t frames = (waveform.size() + len - 1) / len;
  if (framing.max_frames) frames = std::min<std::uint64_t>(frames, *framing.max_frames);
  // The waveform is not empty here, so only a `max_frames` of 0 leads to this error.
  if (frames == 0) return base::err(MediaError::invalid_input("audio resolves to zero frames"));
  PreprocessedAudio out;
  // Taken before the resize, so it counts the samples passed in, without padding and including
  // those that `max_frames` cuts off.
  out.sample_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(waveform.size(), UINT32_MAX));
  out.frame_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, UINT32_MAX));
  out.frame_length = static_cast<std::uint32_t>(len);
  waveform.resize(static_cast<std::size_t>(frames * len), 0.0f);
  out.waveform = std::move(waveform);
  return out;
}

MediaResult<std::vector<float>> decode_audio_waveform(std::span<const std::uint8_t> bytes, std::uint32_t target_rate,
                                                      std::size_t sample_cap) {
  if (target_rate == 0 || sample_cap == 0) {
    return base::err(MediaError::config("audio target rate and sample cap must be positive"));
  }
  std::vector<float> mono;
  std::uint32_t source_rate = 0;
  if (is_wav(bytes)) {
    auto reader = open_wav(bytes);
    if (!reader.ok()) return base::err(MediaError::invalid_input("failed to decode WAV audio: " + reader.error()));
    source_rate = reader->header.sample_rate;
    // Converts the cap into source frames, rounded up: 16000 samples at 16000 Hz from a 44100 Hz
    // file need 44100 frames.
    const std::uint64_t frame_limit = ceil_div_u128(
        static_cast<unsigned __int128>(sample_cap) * std::max<std::uint32_t>(source_rate, 1), target_rate);
    // One more frame gives the interpolation a right-hand neighbour at the end. The largest value
    // is passed as it is, because adding 1 would wrap to 0.
    ZO_TRY(std::vector<float> interleaved,
           read_wav_samples(*reader, frame_limit == UINT64_MAX ? frame_limit : frame_limit + 1));
    mono = downmix_to_mono(interleaved, reader->header.channels);
  } else if (is_mp3(bytes)) {
    AudioFraming framing;
    framing.max_frames = static_cast<std::uint32_t>(std::min<std::size_t>(sample_cap, UINT32_MAX));
    framing.sample_rate = target_rate;
    // With a frame length of 1, `max_frames` counts output samples, so the decoder's early stop
    // follows the sample cap.
    framing.frame_length = 1;
    ZO_TRY(auto decoded, decode_mp3_mono(bytes, framing));
    mono = std::move(decoded.first);
    source_rate = decoded.second;
  } else {
    return base::err(MediaError::unsupported("inline audio must be PCM WAV or MP3"));
  }
  std::vector<float> out = resample_linear(mono, source_rate, target_rate);
  // The extra source frame can overshoot the cap: 8001 frames at 8000 Hz become 16002 samples at
  // 16000 Hz, cut here to 16000.
  if (out.size() > sample_cap) out.resize(sample_cap);
  if (out.empty()) return base::err(MediaError::invalid_input("audio contains no samples"));
  // Float WAV data is copied bit for bit and may hold NaN or infinity, so the finished samples are
  // checked before they are returned.
  for (float f : out) {
    if (!std::isfinite(f)) return base::err(MediaError::invalid_input("decoded audio contains non-finite samples"));
  }
  return out;
}

}  // namespace zo::server::multimodal
