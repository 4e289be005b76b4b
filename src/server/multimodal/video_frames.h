// Inline video to at most N RGB frames with their presentation times: animated GIF decoded in
// process, MP4 and WebM through an `ffmpeg` child that reads a staged temporary copy and writes
// PNG frames to a pipe (its showinfo lines give the times). Runs on the media job's thread and
// honours its cancellation flag and deadline; the staged file is removed on every path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/multimodal/media_error.h"
#include "server/state/blocking_task.h"

namespace zo::server::multimodal {

struct VideoFrame {
  RgbImage image;
  float timestamp = 0;  // seconds from the start
};

MediaResult<std::vector<VideoFrame>> decode_video_frames_with_control(std::span<const std::uint8_t> bytes,
                                                                      std::size_t max_frames,
                                                                      const state::BlockingTaskControl& control);

// The MP4/WebM branch with the program to run (tests pass a stand-in).
MediaResult<std::vector<VideoFrame>> decode_video_frames_with_ffmpeg_path(std::span<const std::uint8_t> bytes,
                                                                          std::size_t max_frames,
                                                                          const state::BlockingTaskControl& control,
                                                                          const std::string& program);

// Evenly spread indices: all of 0..total-1 when max >= total, else max indices from 0 to
// total - 1 (rounded half to even).
std::vector<std::size_t> sample_frame_indices(std::size_t total, std::size_t max);

// The text after `key` up to the next ASCII white space (leading Unicode white space skipped).
std::optional<std::string> parse_showinfo_field(std::string_view line, std::string_view key);

// Splits concatenated PNG files at their IEND chunks (bytes before a signature are skipped).
MediaResult<std::vector<std::span<const std::uint8_t>>> split_png_stream(std::span<const std::uint8_t> out);

}  // namespace zo::server::multimodal
