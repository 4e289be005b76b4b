// Runs one external program (ffmpeg) to completion for a media job: standard output and error
// are collected by polling non-blocking local stream sockets on the calling thread, each under
// a fixed cap; the job's deadline and cancellation flag are honoured while the program runs;
// and the child is always killed and reaped when the run ends early.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/process.h"
#include "server/multimodal/media_error.h"
#include "server/state/blocking_task.h"

namespace zo::server::multimodal {

inline constexpr std::size_t kMaxChildStdout = 536870912;  // 512 MiB
inline constexpr std::size_t kMaxChildStderr = 1048576;    // 1 MiB

struct BoundedOutput {
  base::ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// The two Timeout errors of a media job, or success: the cancellation flag is tested first.
MediaResult<void> check_media_control(const state::BlockingTaskControl& control);

// Runs argv (argv[0] looked up on PATH) with stdin from /dev/null. A missing program is
// Unsupported ("... requires ffmpeg on PATH ..."); a stream passing its cap, an I/O failure,
// the deadline or cancellation end the run with an error after killing and reaping the child.
// A non-zero exit is not an error here. `stdout_cap`/`stderr_cap` are for tests.
MediaResult<BoundedOutput> run_bounded(const std::vector<std::string>& argv, const state::BlockingTaskControl& control,
                                       std::size_t stdout_cap = kMaxChildStdout,
                                       std::size_t stderr_cap = kMaxChildStderr);

}  // namespace zo::server::multimodal
