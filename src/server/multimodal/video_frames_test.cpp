/*
 * Tests frame sampling, log parsing, PNG splitting, GIF timing, and the life of the ffmpeg child
 * and its temporary file. Shell scripts written to a temporary directory usually play the part of
 * ffmpeg, so exit codes, log lines, floods and hangs can be produced on demand. Several tests
 * count this process's staged files before and after a run to show that nothing is left. The last
 * test uses a real ffmpeg and is skipped when there is none.
 */
#include "server/multimodal/video_frames.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/temp_dir.h"
#include "server/multimodal/bounded_process.h"
#include "server/multimodal/media_fixtures.h"

namespace zo::server::multimodal {
namespace {

using Control = state::BlockingTaskControl;

// The staged copies this process has left in the temporary directory.
int staged_video_files() {
  // The process id in the prefix keeps files of other processes, such as tests running in
  // parallel, out of the count.
  const std::string prefix = "zo-engine-inline-video-" + std::to_string(::getpid()) + "-";
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// An executable shell script in `dir`.
std::string write_script(const base::TempDir& dir, const std::string& name, const std::string& body) {
  // The path is returned so that it can be passed as the program to run; the mode set below makes
  // it executable.
  const std::string path = (dir.path() / name).string();
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

// Sixteen bytes with "ftyp" at offset 4. The scripts do not decode it; the argument test checks
// that its size arrives as 16.
const std::vector<std::uint8_t> kFakeMp4 = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 0, 0};

TEST(VideoFrames, SampleIndicesAndShowinfo) {
  using V = std::vector<std::size_t>;
  // The middle value is 1 * 3 / 2 = 1.5, which rounds to the even 2; in the next case 2.5 also
  // goes to 2. Rounding halves up would give 3 there.
  EXPECT_EQ(sample_frame_indices(4, 3), (V{0, 2, 3}));
  EXPECT_EQ(sample_frame_indices(6, 3), (V{0, 2, 5}));
  EXPECT_EQ(sample_frame_indices(10, 2), (V{0, 9}));
  // A limit above the frame count returns each frame once, without padding.
  EXPECT_EQ(sample_frame_indices(3, 24), (V{0, 1, 2}));
  EXPECT_EQ(sample_frame_indices(5, 0), V{});
  EXPECT_EQ(sample_frame_indices(5, 1), V{0});
  // The step is 99 / 23, about 4.304, so the first values are 0, 4.30, 8.61 and 12.91, and the one
  // before last is 94.70.
  const V many = sample_frame_indices(100, 24);
  EXPECT_EQ((V{many[0], many[1], many[2], many[3]}), (V{0, 4, 9, 13}));
  EXPECT_EQ((V{many[22], many[23]}), (V{95, 99}));
  // "duration:" also contains "n:", so this line shows that the first occurrence is the one used.
  const std::string line = "[Parsed_showinfo_1 @ 0x55] n:   3 pts:  12288 pts_time:0.48 duration: 512";
  EXPECT_EQ(parse_showinfo_field(line, "n:"), std::optional<std::string>("3"));
  EXPECT_EQ(parse_showinfo_field(line, "pts_time:"), std::optional<std::string>("0.48"));
  EXPECT_EQ(parse_showinfo_field(line, "missing:"), std::nullopt);
  // A key at the very end gives an empty value, which differs from the nullopt of a missing key.
  EXPECT_EQ(parse_showinfo_field("n:", "n:"), std::optional<std::string>(""));
  // Any Unicode white space before the value is dropped; the value ends at ASCII white space.
  EXPECT_EQ(parse_showinfo_field("n:\u00a0\u2003\v7\tpts:1", "n:"), std::optional<std::string>("7"));
  // A no-break space is skipped before a value but does not end one.
  EXPECT_EQ(parse_showinfo_field("n:7\u00a0x y", "n:"), std::optional<std::string>("7\u00a0x"));
}

TEST(VideoFrames, ContainersAndGif) {
  Control control(std::chrono::seconds(30));
  const std::string refusal =
      "inline video must be GIF, MP4, or WebM; MP4/WebM require ffmpeg on PATH, or send pre-extracted frame tensors "
      "via /v1/generate";
  // Five bytes are one short of a GIF signature, so the input must reach the refusal without a
  // read past its end.
  EXPECT_EQ(
      decode_video_frames_with_control(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9'}, 4, control).error().message,
      refusal);
  // Eleven bytes: "ftyp" is in place, but the 12-byte minimum is not met.
  std::vector<std::uint8_t> short_ftyp = {0, 0, 0, 0, 'f', 't', 'y', 'p', 0, 0, 0};
  EXPECT_EQ(decode_video_frames_with_control(short_ftyp, 4, control).error().message, refusal);

  // The WebM magic alone, and ftyp at offset 4 of 12 bytes, go to ffmpeg (which fails on them,
  // or is missing): never the container refusal, and no staged copy stays behind.
  const int staged_before = staged_video_files();
  const std::vector<std::vector<std::uint8_t>> to_ffmpeg = {{0x1A, 0x45, 0xDF, 0xA3},
                                                            {0, 0, 0, 0, 'f', 't', 'y', 'p', 0, 0, 0, 0}};
  for (const auto& bytes : to_ffmpeg) {
    auto r = decode_video_frames_with_control(bytes, 4, control);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message, refusal);
    // Both outcomes are accepted so that the test passes with or without ffmpeg installed.
    const bool ran = r.error().message.rfind("failed to decode inline video with ffmpeg: ", 0) == 0 ||
                     r.error().message == "ffmpeg decoded no video frames";
    const bool missing = r.error().kind == MediaError::Kind::Unsupported;
    EXPECT_TRUE(ran || missing) << r.error().message;
  }
  EXPECT_EQ(staged_video_files(), staged_before);

  // With delays of zero the assumed spacing applies, so frame 2 starts at 2 * 0.5 = 1 second.
  auto zero_delay = decode_video_frames_with_control(testing::make_gif(4, 0), 24, control).value();
  ASSERT_EQ(zero_delay.size(), 4u);
  EXPECT_FLOAT_EQ(zero_delay[2].timestamp, 1.0f);
  // A delay of 10 hundredths is 0.1 s per frame. The samples are frames 0, 2 and 4, and they keep
  // their times in the full clip.
  auto timed = decode_video_frames_with_control(testing::make_gif(5, 10), 3, control).value();
  ASSERT_EQ(timed.size(), 3u);  // frames 0, 2, 4
  EXPECT_FLOAT_EQ(timed[1].timestamp, 0.2f);
  EXPECT_FLOAT_EQ(timed[2].timestamp, 0.4f);
  // A limit of 0 is a success with no frames, not an error.
  EXPECT_TRUE(decode_video_frames_with_control(testing::make_gif(3, 0), 0, control).value().empty());
  // Thousands of frames decode under the byte cap and are sampled down.
  EXPECT_EQ(decode_video_frames_with_control(testing::make_gif(5000, 1), 24, control).value().size(), 24u);
  // The picture is 9000 pixels wide. rfind(text, 0) == 0 is a test for "starts with", used because
  // the rest of the message is the decoder's own.
  EXPECT_EQ(decode_video_frames_with_control(testing::make_gif(1, 0, 9000, 4), 24, control)
                .error()
                .message.rfind("failed to decode video frames: ", 0),
            0u);
  // Done last, because the control is shared by the calls above. The check comes before the
  // container is looked at.
  control.cancel();
  EXPECT_EQ(decode_video_frames_with_control(testing::make_gif(2, 0), 24, control).error().message,
            "media preprocessing was cancelled");
}

TEST(VideoFrames, PngStreamSplitting) {
  const auto png = testing::make_png(3, 2);
  // Four bytes of junk come first, so the splitter has to search for the signature rather than
  // expect it at offset 0.
  std::vector<std::uint8_t> stream = {'j', 'u', 'n', 'k'};
  stream.insert(stream.end(), png.begin(), png.end());
  stream.insert(stream.end(), png.begin(), png.end());
  auto split = split_png_stream(stream).value();
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].size(), png.size());
  // Five bytes less leaves 7 of the final 12-byte IEND chunk, so the second frame is refused, and
  // the complete first one is not returned either.
  std::vector<std::uint8_t> cut(stream.begin(), stream.end() - 5);
  EXPECT_EQ(split_png_stream(cut).error().message, "truncated PNG frame from ffmpeg");
  EXPECT_EQ(split_png_stream({}).error().message, "ffmpeg decoded no video frames");
}

TEST(VideoFrames, FfmpegChildFailuresLeaveNothingBehind) {
  base::TempDir dir("zo-fake-ffmpeg");
  // Compared after each case; a relative count also works if earlier files are present.
  const int before = staged_video_files();
  Control control(std::chrono::seconds(30));
  struct Case {
    const char* name;
    std::string body;
    std::string want_prefix;
  };
  // The first case writes two log lines to show that the last is the one reported. The second dies
  // by a signal with an empty log, which gives the fallback text. The third exits with success,
  // but its output holds no PNG signature. The fourth writes 1,100,000 bytes, more than the cap of
  // 1,048,576.
  const std::vector<Case> cases = {
      {"exit 1", "echo first >&2; echo 'last line' >&2; exit 1",
       "failed to decode inline video with ffmpeg: last line"},
      {"killed silently", "kill -9 $$", "failed to decode inline video with ffmpeg: ffmpeg failed"},
      {"no frames", "printf 'nothing'", "ffmpeg decoded no video frames"},
      {"stderr flood", "head -c 1100000 /dev/zero >&2", "ffmpeg stderr exceeded its 1048576-byte limit"},
  };
  for (const Case& c : cases) {
    // The case's index makes the script name unique; c must be a reference into the vector for
    // this subtraction to work.
    const std::string program = write_script(dir, "ffmpeg-" + std::to_string(&c - cases.data()), c.body);
    auto r = decode_video_frames_with_ffmpeg_path(kFakeMp4, 4, control, program);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message.rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.error().message;
    EXPECT_EQ(staged_video_files(), before) << c.name;
  }
  // A program that is not there.
  auto missing = decode_video_frames_with_ffmpeg_path(kFakeMp4, 4, control, "zo-no-such-ffmpeg-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, MediaError::Kind::Unsupported);
  EXPECT_EQ(missing.error().message,
            "inline MP4/WebM video requires ffmpeg on PATH to extract frames; install ffmpeg or send pre-extracted "
            "frame tensors via /v1/generate");
  // A program that hangs is killed at the deadline.
  Control short_limit(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto hung =
      decode_video_frames_with_ffmpeg_path(kFakeMp4, 4, short_limit, write_script(dir, "hang", "exec sleep 30"));
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().message, "media preprocessing exceeded its time limit");
  // Well under the 30 seconds of the sleep, yet generous enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(staged_video_files(), before);
}

// The child gets exactly the fixed argument list (no shell in between; local file and pipe
// protocols only), the staged copy holds the upload's bytes, is private to this user, and is
// gone afterwards.
TEST(VideoFrames, FfmpegArgumentsAndStagedCopy) {
  base::TempDir dir("zo-fake-ffmpeg-args");
  const int before = staged_video_files();
  Control control(std::chrono::seconds(30));
  // The script sends what it saw to standard error and exits with 1, so the line comes back inside
  // the error message. "$8" is the staged path: seven arguments, from -hide_banner to -i, come
  // before it. An option added ahead of -i would shift this number.
  const std::string program = write_script(
      dir, "ffmpeg-args", R"sh(printf '%s %s|%s\n' "$(stat -c %a "$8")" "$(wc -c < "$8")" "$*" >&2; exit 1)sh");
  auto r = decode_video_frames_with_ffmpeg_path(kFakeMp4, 4, control, program);
  ASSERT_FALSE(r.ok());
  // 600 is the file's mode in octal and 16 the size of kFakeMp4 in bytes.
  const std::string prefix =
      "failed to decode inline video with ffmpeg: 600 16|-hide_banner -nostdin -v info -protocol_whitelist file,pipe "
      "-i ";
  const std::string suffix =
      " -map 0:v:0 -an -sn -vf "
      "scale=w=min(iw\\,1600):h=min(ih\\,1600):force_original_aspect_ratio=decrease,showinfo -fps_mode "
      "passthrough -fs 536870912 -f image2pipe -vcodec png pipe:1";
  const std::string& m = r.error().message;
  ASSERT_EQ(m.rfind(prefix, 0), 0u) << m;
  // What lies between prefix and suffix is the staged path, so the message must be longer than the
  // two together before the path is cut out.
  ASSERT_GT(m.size(), prefix.size() + suffix.size()) << m;
  EXPECT_EQ(m.substr(m.size() - suffix.size()), suffix) << m;
  const std::filesystem::path staged(m.substr(prefix.size(), m.size() - prefix.size() - suffix.size()));
  EXPECT_EQ(staged.parent_path(), std::filesystem::temp_directory_path());
  const std::string name = staged.filename().string();
  const std::string name_prefix = "zo-engine-inline-video-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(name.rfind(name_prefix, 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".bin") << name;
  // The path was valid while the script ran, since stat and wc could read it; after the call it
  // must be gone.
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_EQ(staged_video_files(), before);
}

// Frame times come from the showinfo lines on standard error: a line counts only when the text
// before its first "]" names the filter, its frame number is a plain decimal below 1,048,576 and
// its pts_time a plain decimal number; frames without a time are spaced 0.5 seconds apart.
TEST(VideoFrames, ShowinfoLinesGiveFrameTimes) {
  base::TempDir dir("zo-fake-ffmpeg-times");
  const std::vector<std::uint8_t> png = testing::make_png(2, 2);
  const std::string png_path = (dir.path() / "frame.png").string();
  std::ofstream(png_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // The script sends the same PNG five times and then one log line per parsing rule. Frame 1 has a
  // hexadecimal time, which is refused. Frame 2 has a plus sign, an exponent and a \r ending,
  // which are accepted. The lines for frames -1 and 1048576 and the one from another filter must
  // have no effect. Frame 4 first gets a refused nan(1) and then a good time.
  const std::string body = "for i in 1 2 3 4 5; do cat " + png_path + R"sh(; done
printf '[Parsed_showinfo_1 @ 0x1] n:   0 pts:   0 pts_time:0.25 duration: 1\n' >&2
printf '[Parsed_showinfo_1 @ 0x1] n:+1 pts_time:0x1p1\n' >&2
printf '[Parsed_showinfo_1 @ 0x1] n:2 pts_time:+1.5e0\r\n' >&2
printf '[other @ 0x1] x] Parsed_showinfo n:3 pts_time:9\n' >&2
printf '[Parsed_showinfo_1 @ 0x1] n:-1 pts_time:9\n' >&2
printf '[Parsed_showinfo_1 @ 0x1] n:1048576 pts_time:9\n' >&2
printf '[Parsed_showinfo_1 @ 0x1] n:4 pts_time:nan(1)\n' >&2
printf '[Parsed_showinfo_1 @ 0x1] n:4 pts_time:3.75\n' >&2)sh";
  Control control(std::chrono::seconds(30));
  auto r = decode_video_frames_with_ffmpeg_path(kFakeMp4, 24, control, write_script(dir, "ffmpeg-times", body));
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::vector<float> times;
  for (const VideoFrame& f : *r) times.push_back(f.timestamp);
  // Frames 1 and 3 have no accepted time and fall back to 1 * 0.5 and 3 * 0.5, which is why 1.5
  // appears twice, once read and once assumed.
  EXPECT_EQ(times, (std::vector<float>{0.25f, 0.5f, 1.5f, 1.5f, 3.75f}));
}

// A temporary directory that does not exist makes staging fail with the client-error text,
// naming the staged file, before any program is started.
TEST(VideoFrames, StagingFailureIsReported) {
  const char* saved = std::getenv("TMPDIR");
  // The text is copied because the pointer from getenv may become invalid once setenv changes the
  // variable.
  const std::string restore = saved != nullptr ? saved : "";
  ::setenv("TMPDIR", "/nonexistent/zo-no-such-tmp", 1);
  Control control(std::chrono::seconds(30));
  // The program does not exist either, so the kind of error shows which step failed first:
  // InvalidInput comes from staging, Unsupported would come from starting the program.
  auto r = decode_video_frames_with_ffmpeg_path(kFakeMp4, 4, control, "zo-no-such-ffmpeg-program");
  // The variable is restored before the first ASSERT, which would return from the test and leave
  // the bad directory in force for later tests.
  if (saved != nullptr) {
    ::setenv("TMPDIR", restore.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, MediaError::Kind::InvalidInput);
  // The message gives the file name right after the parenthesis, without the directory.
  const std::string prefix =
      "failed to stage inline video for decoding (zo-engine-inline-video-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  const std::string suffix = ".bin): No such file or directory (os error 2)";
  ASSERT_GT(r.error().message.size(), suffix.size());
  EXPECT_EQ(r.error().message.substr(r.error().message.size() - suffix.size()), suffix) << r.error().message;
}

TEST(VideoFrames, BoundedRunnerCapsAndStatus) {
  Control control(std::chrono::seconds(30));
  // A non-zero exit is still a successful run for run_bounded; judging the status is left to its
  // caller.
  auto ok = run_bounded({"sh", "-c", "printf abc; printf err >&2; exit 3"}, control);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status.code, 3);
  EXPECT_EQ(ok->stdout_data, "abc");
  EXPECT_EQ(ok->stderr_data, "err");
  // The cap is inclusive: exactly 1000 bytes pass, and one more is an error.
  EXPECT_TRUE(run_bounded({"sh", "-c", "head -c 1000 /dev/zero"}, control, 1000).ok());
  EXPECT_EQ(run_bounded({"sh", "-c", "head -c 1001 /dev/zero"}, control, 1000).error().message,
            "ffmpeg stdout exceeded its 1000-byte limit");
  // What is kept never takes more memory than the cap, however the reads arrive.
  for (const char* script : {"head -c 99000 /dev/zero", "head -c 99000 /dev/zero >&2"}) {
    auto near_cap = run_bounded({"sh", "-c", script}, control, 100000, 100000);
    ASSERT_TRUE(near_cap.ok()) << script;
    // The script writes to one stream at a time, so the sum of both sizes equals what it wrote.
    EXPECT_EQ(near_cap->stdout_data.size() + near_cap->stderr_data.size(), 99000u) << script;
    // Capacity is checked as well as size, because a string that doubles as it grows could hold
    // more memory than the cap allows.
    EXPECT_LE(near_cap->stdout_data.capacity(), 100000u) << script;
    EXPECT_LE(near_cap->stderr_data.capacity(), 100000u) << script;
  }
  // Descriptors of the server without close-on-exec (its network sockets) do not reach the child.
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  // dup2 leaves close-on-exec off for the new descriptor, so an ordinary fork and exec would pass
  // it on. The fixed number 200 lets the script look for it by name.
  ASSERT_EQ(::dup2(ends[0], 200), 200);
  auto fds = run_bounded({"sh", "-c", "test -e /proc/self/fd/200 && echo inherited; echo done"}, control);
  ::close(200);
  ::close(ends[0]);
  ::close(ends[1]);
  ASSERT_TRUE(fds.ok());
  // "done" is printed in either case, so an empty output cannot pass for a descriptor that was not
  // inherited.
  EXPECT_EQ(fds->stdout_data, "done\n");
  // Standard output and error are stream sockets, standard input the null device.
  auto kinds = run_bounded(
      {"sh", "-c", "for f in 1 2; do test -S /proc/self/fd/$f && echo socket$f; done; wc -c </dev/stdin >&2"}, control);
  ASSERT_TRUE(kinds.ok());
  EXPECT_EQ(kinds->stdout_data, "socket1\nsocket2\n");
  // Counting zero bytes shows that standard input gives end of file at once, so a child that reads
  // it does not block.
  EXPECT_EQ(kinds->stderr_data, "0\n");
  // A control of its own, because cancelling the shared one would affect the other runs.
  Control cancelled(std::chrono::seconds(30));
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancelled.cancel();
  });
  auto r = run_bounded({"sleep", "30"}, cancelled);
  // The join must come before the assertion: the thread uses `cancelled` by reference, and
  // destroying a thread that is still joinable ends the program.
  canceller.join();
  EXPECT_EQ(r.error().message, "media preprocessing was cancelled");
}

// A child that hangs or floods its output is killed and reaped when the run ends early: no
// process (not even a zombie) is left with its pid, and its staged input is gone.
TEST(VideoFrames, AHangingOrFloodingChildIsKilledAndReaped) {
  base::TempDir dir("zo-fake-ffmpeg-reap");
  const int before = staged_video_files();
  const std::string pid_file = (dir.path() / "pid").string();
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
    std::string want;
  };
  // Each script first records its own pid, and exec keeps that pid for the sleep. The flooding
  // loop would not end by itself. The third case writes one byte more than the cap and then hangs,
  // so the run must stop on the flood itself and not wait for the child to exit or for the
  // 30-second limit.
  const std::vector<Case> cases = {
      {"hangs", "echo $$ > " + pid_file + "; exec sleep 30", std::chrono::milliseconds(300),
       "media preprocessing exceeded its time limit"},
      {"floods stderr", "echo $$ > " + pid_file + "; while :; do printf '%01000d\\n' 0 >&2; done",
       std::chrono::milliseconds(30000), "ffmpeg stderr exceeded its 1048576-byte limit"},
      {"floods stderr then hangs", "echo $$ > " + pid_file + "; head -c 1048577 /dev/zero >&2; exec sleep 30",
       std::chrono::milliseconds(30000), "ffmpeg stderr exceeded its 1048576-byte limit"},
  };
  for (const Case& c : cases) {
    // Without this, a script that failed to write its pid would leave the previous case's number
    // to be checked.
    std::filesystem::remove(pid_file);
    Control control(c.limit);
    const std::string program = write_script(dir, "ffmpeg-" + std::to_string(&c - cases.data()), c.body);
    auto r = decode_video_frames_with_ffmpeg_path(kFakeMp4, 4, control, program);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    std::ifstream in(pid_file);
    long pid = 0;
    ASSERT_TRUE(in >> pid) << c.name;
    // A zombie keeps its /proc entry until its parent waits for it, so a missing entry shows that
    // the child was reaped as well as killed.
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << c.name << ": pid " << pid;
    EXPECT_EQ(staged_video_files(), before) << c.name;
  }
}

TEST(VideoFrames, RealFfmpegClips) {
  // Ten frames per second for one second gives ten frames; a limit of four picks frames 0, 3, 6
  // and 9.
  auto mp4 = testing::ffmpeg_make(
      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-pix_fmt", "yuv420p", "-f", "mp4"}, ".mp4");
  if (!mp4) GTEST_SKIP() << "ffmpeg is not available";
  Control control(std::chrono::seconds(60));
  auto frames = decode_video_frames_with_control(*mp4, 4, control);
  ASSERT_TRUE(frames.ok()) << frames.error().message;
  ASSERT_EQ(frames->size(), 4u);
  // Both sides are below 1600, so the scale filter must leave the size alone.
  EXPECT_EQ((*frames)[0].image.width, 64u);
  EXPECT_EQ((*frames)[0].image.height, 48u);
  EXPECT_FLOAT_EQ((*frames)[0].timestamp, 0.0f);
  // Frame 9 at ten frames per second starts at 0.9 s. The fallback spacing would give 4.5, so this
  // also shows that the real log lines are understood.
  EXPECT_NEAR((*frames)[3].timestamp, 0.9, 0.05);
  // A truncated clip fails with ffmpeg's own last line (or yields what it could decode).
  std::vector<std::uint8_t> cut(mp4->begin(), mp4->begin() + static_cast<std::ptrdiff_t>(mp4->size() / 3));
  auto broken = decode_video_frames_with_control(cut, 4, control);
  // How much of a cut clip can be decoded depends on ffmpeg, so success is accepted and only the
  // kind of a failure is checked.
  if (!broken.ok()) {
    EXPECT_EQ(broken.error().kind, MediaError::Kind::InvalidInput) << broken.error().message;
  }
}

}  // namespace
}  // namespace zo::server::multimodal
