/*
 * Recognises an inline video by its first bytes and turns it into a limited number of timed RGB
 * frames. GIF data is decoded in memory; MP4 and WebM data is written to a temporary file, and
 * ffmpeg turns it into a run of PNG files on standard output and a log on standard error. The PNG
 * run is split into frames, the log is read for frame times, and the two are joined by frame
 * number. Sampling comes after splitting, so just the chosen PNG frames are decoded to pixels. The
 * temporary file lives as long as its TempVideoInput object, which must outlast the ffmpeg run.
 */
#include "server/multimodal/video_frames.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/env.h"
#include "base/text.h"
#include "server/multimodal/bounded_process.h"
#include "server/multimodal/image_decode.h"

namespace zo::server::multimodal {

namespace {

constexpr const char* kContainerRefusal =
    "inline video must be GIF, MP4, or WebM; MP4/WebM require ffmpeg on PATH, or send pre-extracted frame tensors via "
    "/v1/generate";
// Bounds the table in showinfo_times, which grows to the largest frame number seen: without it one
// log line with a huge number could demand a huge allocation.
constexpr std::size_t kMaxShowinfoFrame = 1048576;
// Seconds between frames when no usable time is known; frame 3 then gets 1.5.
constexpr float kAssumedFrameSpacing = 0.5f;

// The system temporary directory: $TMPDIR when set, else /tmp. A directory that does not exist
// is not an error here; creating the staged file in it then fails with the system's text.
std::filesystem::path staging_directory() {
  std::error_code ec;
  // The error_code form does not throw; it reports an error when the path is not an existing
  // directory, and the raw setting is then used instead.
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (!ec) return dir;
  const std::optional<std::string> tmpdir = base::env_bytes_now("TMPDIR");
  return tmpdir && !tmpdir->empty() ? std::filesystem::path(*tmpdir) : std::filesystem::path("/tmp");
}

// A staged copy of the inline video; the file is removed when this goes away.
class TempVideoInput {
 public:
  static MediaResult<TempVideoInput> stage(std::span<const std::uint8_t> bytes) {
    // Shared by all threads of the process, so two jobs that stage in the same nanosecond still
    // get different names.
    static std::atomic<std::uint64_t> sequence{0};
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count(), 0);
    const std::string name = "zo-engine-inline-video-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" +
                             std::to_string(sequence.fetch_add(1));
    // The bare file name is kept apart from the path so that the error text does not reveal the
    // directory.
    const std::string file = name + ".bin";
    const std::string path = (staging_directory() / file).string();
    // Takes the error number as an argument because a later system call, such as close, may
    // overwrite errno.
    auto staging_error = [&](int e) {
      return base::err(MediaError::invalid_input("failed to stage inline video for decoding (" + file +
                                                 "): " + base::os_error_text(e)));
    };
    // Created exclusively and readable by this user only: it holds a client's upload in a
    // shared directory, and ffmpeg runs as this user.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Nothing is owned yet at this point, so a file that already had this name is not removed.
    if (fd < 0) return staging_error(errno);
    TempVideoInput staged(path);  // owns the file from here on, also when writing fails
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        // A signal interrupted the write before any byte went out, so the same range is tried
        // again.
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return staging_error(e);
      }
      // write may accept fewer bytes than asked; the loop goes on from the first byte not yet
      // written.
      done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only on close, so a failure here counts as a failed
    // copy.
    if (::close(fd) != 0) return staging_error(errno);
    return staged;
  }
  // The source path is cleared explicitly because a moved-from string has no guaranteed content,
  // and a leftover path would make the source's destructor delete the file while the new owner
  // still needs it.
  TempVideoInput(TempVideoInput&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempVideoInput& operator=(TempVideoInput&&) = delete;
  TempVideoInput(const TempVideoInput&) = delete;
  ~TempVideoInput() {
    // An empty path marks an object whose file has been handed on.
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempVideoInput(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Accepts both \n and \r\n endings. A final newline adds no empty line, so "a\r\nb\n" gives "a"
// and "b"; blank lines in the middle are kept, and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // After a last line without a newline this is one past the size, which ends the loop.
    start = end + 1;
  }
  return lines;
}

// Frame times from ffmpeg's showinfo lines on standard error, indexed by frame number.
std::vector<std::optional<float>> showinfo_times(const std::string& stderr_text) {
  std::vector<std::optional<float>> times;
  for (const std::string& line : split_lines(base::utf8_lossy(stderr_text))) {
    const std::size_t bracket = line.find(']');
    // The filter's name must stand before the first closing bracket, so the same word further
    // along in another component's message does not count.
    if (bracket == std::string::npos || line.substr(0, bracket).find("Parsed_showinfo") == std::string::npos) continue;
    const std::string_view rest = std::string_view(line).substr(bracket + 1);
    const auto n_text = parse_showinfo_field(rest, "n:");
    if (!n_text || n_text->empty()) continue;
    std::string_view digits = *n_text;
    if (digits.front() == '+') digits.remove_prefix(1);
    // Rejects a minus sign, a second plus and trailing letters, since what is left must be digits.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::uint64_t n = 0;
    bool overflow = false;
    // Once overflow is set the short circuit skips further arithmetic, so a very long digit run
    // cannot wrap round to a small, plausible frame number.
    for (char c : digits)
      overflow = overflow || __builtin_mul_overflow(n, 10u, &n) ||
                 __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n);
    if (overflow || n >= kMaxShowinfoFrame) continue;
    const auto t_text = parse_showinfo_field(rest, "pts_time:");
    // Plain decimal notation only: strtof would also take hexadecimal floats and "nan(...)".
    if (!t_text || t_text->empty() || t_text->find_first_of("xX(") != std::string::npos) continue;
    char* end = nullptr;
    const float t = std::strtof(t_text->c_str(), &end);
    // The number must use up the whole field; "1.5s" is refused rather than read as 1.5.
    if (end != t_text->c_str() + t_text->size()) continue;
    // Growing the table leaves empty entries for frame numbers that were skipped.
    if (times.size() <= n) times.resize(static_cast<std::size_t>(n) + 1);
    times[static_cast<std::size_t>(n)] = t;
  }
  return times;
}

MediaResult<std::vector<VideoFrame>> decode_gif_video(std::span<const std::uint8_t> bytes, std::size_t max_frames,
                                                      const state::BlockingTaskControl& control) {
  // The callback lets the decoder ask whether to go on: an empty string means continue, and other
  // text is the reason to stop.
  GifDecode gif = decode_gif_frames(bytes, [&]() -> std::string {
    auto c = check_media_control(control);
    return c.ok() ? std::string() : c.error().message;
  });
  switch (gif.outcome) {
    case GifOutcome::NotGif:
      return base::err(MediaError::unsupported(
          "inline GIF video could not be decoded; MP4/WebM require ffmpeg on PATH, or send pre-extracted frame "
          "tensors via /v1/generate"));
    case GifOutcome::TooLarge:
    case GifOutcome::FrameError:
      return base::err(MediaError::invalid_input("failed to decode video frames: " + gif.error));
    case GifOutcome::Ok: break;
  }
  // Error text beside an Ok outcome is reported as a timeout, and the frames that came with it are
  // dropped.
  if (!gif.error.empty()) return base::err(MediaError::timeout(gif.error));
  if (gif.frames.empty()) return base::err(MediaError::invalid_input("video has no frames"));
  float total_delay = 0;
  for (const GifFrame& f : gif.frames) total_delay += f.delay_seconds;
  std::vector<float> starts(gif.frames.size());
  float at = 0;
  for (std::size_t i = 0; i < gif.frames.size(); ++i) {
    // The choice is made for the whole clip: one non-zero delay is enough to use the file's own
    // delays. A frame starts at the sum of the delays before it, so five frames of 0.1 s start at
    // 0, 0.1, 0.2, 0.3 and 0.4.
    starts[i] = total_delay > 0 ? at : static_cast<float>(i) * kAssumedFrameSpacing;
    at += gif.frames[i].delay_seconds;
  }
  std::vector<VideoFrame> out;
  for (std::size_t i : sample_frame_indices(gif.frames.size(), max_frames)) {
    // Start times were worked out for the full list, so a sampled frame keeps its real time.
    // Moving the image out is sound because the sampled indices do not repeat.
    out.push_back(VideoFrame{std::move(gif.frames[i].image), starts[i]});
  }
  return out;
}

}  // namespace

// When max is below total the step (total - 1) / (max - 1) is greater than 1, so the rounded
// indices strictly increase and no frame is picked twice. A total of 0 takes the copy-all branch
// and gives an empty list.
std::vector<std::size_t> sample_frame_indices(std::size_t total, std::size_t max) {
  std::vector<std::size_t> out;
  if (max == 0) return out;
  if (max >= total) {
    for (std::size_t i = 0; i < total; ++i) out.push_back(i);
    return out;
  }
  // One index has no spacing, and the formula below would divide by max - 1 = 0.
  if (max == 1) return {0};
  for (std::size_t i = 0; i < max; ++i) {
    // For total 6 and max 3 this gives 0, 2.5 and 5, which round to 0, 2 and 5.
    const double x = static_cast<double>(i) * static_cast<double>(total - 1) / static_cast<double>(max - 1);
    out.push_back(static_cast<std::size_t>(std::nearbyint(x)));  // the default mode: ties to even
  }
  return out;
}

// The key is matched as plain text at its first occurrence. "n:" also ends the word "duration:",
// so the frame number is found because it stands earlier in the line. A missing key gives nullopt,
// while a key with nothing after it gives an empty string.
std::optional<std::string> parse_showinfo_field(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + key.size());
  rest.remove_prefix(base::skip_unicode_white_space(rest, 0));
  const std::size_t end = rest.find_first_of(" \t\n\f\r");
  return std::string(rest.substr(0, end));
}

// The results are views into `out`, not copies, so the buffer must outlive them.
MediaResult<std::vector<std::span<const std::uint8_t>>> split_png_stream(std::span<const std::uint8_t> out) {
  static constexpr std::uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::span<const std::uint8_t>> frames;
  std::size_t pos = 0;
  // pos does not pass the end, so the unsigned subtraction cannot wrap. Fewer than 8 bytes left
  // cannot hold a signature and are ignored.
  while (out.size() - pos >= 8) {
    const auto found =
        std::search(out.begin() + static_cast<std::ptrdiff_t>(pos), out.end(), std::begin(kSig), std::end(kSig));
    if (found == out.end()) break;
    const auto start = static_cast<std::size_t>(found - out.begin());
    std::size_t j = start + 8;
    for (;;) {
      // A PNG chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, so 12 bytes
      // is the smallest possible.
      if (out.size() - j < 12) return base::err(MediaError::invalid_input("truncated PNG frame from ffmpeg"));
      const std::uint64_t len =
          std::uint64_t{out[j]} << 24 | std::uint64_t{out[j + 1]} << 16 | std::uint64_t{out[j + 2]} << 8 | out[j + 3];
      // The 64-bit length keeps len + 12 from wrapping, and the check keeps j inside the buffer
      // for the next round.
      if (len + 12 > out.size() - j) return base::err(MediaError::invalid_input("truncated PNG frame from ffmpeg"));
      const bool iend = std::memcmp(out.data() + j + 4, "IEND", 4) == 0;
      j += static_cast<std::size_t>(len) + 12;
      if (iend) break;
    }
    frames.push_back(out.subspan(start, j - start));
    // The search resumes after the frame's last chunk, so signature bytes inside a chunk's data do
    // not start a false frame.
    pos = j;
  }
  if (frames.empty()) return base::err(MediaError::invalid_input("ffmpeg decoded no video frames"));
  return frames;
}

MediaResult<std::vector<VideoFrame>> decode_video_frames_with_ffmpeg_path(std::span<const std::uint8_t> bytes,
                                                                          std::size_t max_frames,
                                                                          const state::BlockingTaskControl& control,
                                                                          const std::string& program) {
  ZO_TRY(TempVideoInput staged, TempVideoInput::stage(bytes));
  // The log level must stay at info, because the showinfo filter writes its lines at that level.
  // The passthrough mode neither repeats nor drops frames, which keeps the n-th PNG in step with
  // frame number n in the log. The scale filter caps both sides at 1600 without enlarging, and the
  // backslashes keep its commas from being read as filter separators. -fs limits the output size
  // in bytes.
  const std::vector<std::string> argv = {
      program, "-hide_banner", "-nostdin", "-v", "info",
      // Local file and pipe protocols only: a container that names URLs (a playlist, an
      // external reference) cannot make ffmpeg fetch anything from the network.
      "-protocol_whitelist", "file,pipe", "-i", staged.path(), "-map", "0:v:0", "-an", "-sn", "-vf",
      "scale=w=min(iw\\,1600):h=min(ih\\,1600):force_original_aspect_ratio=decrease,showinfo", "-fps_mode",
      "passthrough", "-fs", "536870912", "-f", "image2pipe", "-vcodec", "png", "pipe:1"};
  ZO_TRY(BoundedOutput run, run_bounded(argv, control));
  if (!run.status.success()) {
    // The last line of the log is passed on as the reason; a child that died without writing gets
    // a fixed text instead.
    const std::vector<std::string> lines = split_lines(base::utf8_lossy(run.stderr_data));
    const std::string last = lines.empty() ? std::string("ffmpeg failed") : lines.back();
    return base::err(MediaError::invalid_input("failed to decode inline video with ffmpeg: " + last));
  }
  // This view, and the PNG slices cut from it, point into run.stdout_data, so run must stay alive
  // until the loop below is done.
  const std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(run.stdout_data.data()),
                                          run.stdout_data.size());
  ZO_TRY(auto pngs, split_png_stream(out));
  const std::vector<std::optional<float>> times = showinfo_times(run.stderr_data);
  std::vector<VideoFrame> frames;
  for (std::size_t i : sample_frame_indices(pngs.size(), max_frames)) {
    // Checked before each decode, so a cancelled or overdue job stops between frames.
    ZO_RETURN_IF_ERROR(check_media_control(control));
    auto image = decode_rgb(pngs[i]);
    if (!image.ok()) return base::err(MediaError::invalid_input("failed to decode ffmpeg PNG frame: " + image.error()));
    // i is the frame's number in the whole clip, not among the samples, so a missing time is still
    // placed at i * 0.5 seconds.
    const float t = i < times.size() && times[i] ? *times[i] : static_cast<float>(i) * kAssumedFrameSpacing;
    frames.push_back(VideoFrame{std::move(image).value(), t});
  }
  return frames;
}

MediaResult<std::vector<VideoFrame>> decode_video_frames_with_control(std::span<const std::uint8_t> bytes,
                                                                      std::size_t max_frames,
                                                                      const state::BlockingTaskControl& control) {
  ZO_RETURN_IF_ERROR(check_media_control(control));
  // Sizes are tested before the comparisons so that short input is not read past its end; input
  // too short for a signature falls through to the refusal.
  if (bytes.size() >= 6 &&
      (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0)) {
    return decode_gif_video(bytes, max_frames, control);
  }
  // The type word of an MP4 file's first box follows a 4-byte box size, hence offset 4.
  const bool mp4 = bytes.size() >= 12 && std::memcmp(bytes.data() + 4, "ftyp", 4) == 0;
  static constexpr std::uint8_t kWebm[4] = {0x1A, 0x45, 0xDF, 0xA3};
  const bool webm = bytes.size() >= 4 && std::memcmp(bytes.data(), kWebm, 4) == 0;
  if (!mp4 && !webm) return base::err(MediaError::unsupported(kContainerRefusal));
  return decode_video_frames_with_ffmpeg_path(bytes, max_frames, control, "ffmpeg");
}

}  // namespace zo::server::multimodal
