#include "server/multimodal/bounded_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "base/unique_fd.h"

namespace zo::server::multimodal {

namespace {

MediaError child_io_error(const std::string& text) {
  return MediaError::invalid_input("ffmpeg video decoder I/O failed: " + text);
}

// A connected pair of local stream sockets: ours (switched to non-blocking) and the child's.
struct StreamSocketPair {
  base::UniqueFd parent;
  base::UniqueFd child;
};

// Creates the pair and switches our end to non-blocking mode; 0 or the errno of the failure
// (the sockets already made are closed by their owners).
int open_stream_socket_pair(StreamSocketPair& pair) {
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return errno;
  pair.parent = base::UniqueFd(ends[0]);
  pair.child = base::UniqueFd(ends[1]);
  const int flags = ::fcntl(pair.parent.get(), F_GETFL);
  if (flags < 0 || ::fcntl(pair.parent.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

// One stream of the child: our non-blocking socket end, what it sent, whether it ended.
struct DrainedStream {
  int fd = -1;
  std::string data;
  bool ended = false;
  std::size_t cap = 0;
  const char* name = "";
};

// One non-blocking read step; true when it made progress.
MediaResult<bool> drain_once(DrainedStream& s) {
  if (s.ended) return false;
  std::array<char, 16384> buf;
  const ssize_t n = ::recv(s.fd, buf.data(), buf.size(), 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    if (errno == EINTR) return true;
    return base::err(child_io_error(base::last_os_error_text()));
  }
  if (n == 0) {
    s.ended = true;
    return false;
  }
  if (s.data.size() + static_cast<std::size_t>(n) > s.cap) {
    return base::err(MediaError::invalid_input("ffmpeg " + std::string(s.name) + " exceeded its " +
                                               std::to_string(s.cap) + "-byte limit"));
  }
  const std::size_t need = s.data.size() + static_cast<std::size_t>(n);
  if (need > s.data.capacity()) {
    // The buffer grows geometrically but never past the stream's cap: a plain append may double
    // a buffer that is just under the cap to twice the cap. A fresh string reserves exactly.
    std::string grown;
    grown.reserve(std::min(s.cap, std::max(need, 2 * s.data.capacity())));
    grown.append(s.data);
    s.data.swap(grown);
  }
  s.data.append(buf.data(), static_cast<std::size_t>(n));
  return true;
}

}  // namespace

MediaResult<void> check_media_control(const state::BlockingTaskControl& control) {
  if (control.is_cancelled()) return base::err(MediaError::timeout("media preprocessing was cancelled"));
  if (state::BlockingTaskControl::Clock::now() >= control.deadline()) {
    return base::err(MediaError::timeout("media preprocessing exceeded its time limit"));
  }
  return {};
}

MediaResult<BoundedOutput> run_bounded(const std::vector<std::string>& argv, const state::BlockingTaskControl& control,
                                       std::size_t stdout_cap, std::size_t stderr_cap) {
  ZO_RETURN_IF_ERROR(check_media_control(control));
  // Standard output and error go over local stream-socket pairs whose parent ends are
  // non-blocking before the child starts, so one thread can poll both without ever blocking.
  StreamSocketPair out_pair;
  StreamSocketPair err_pair;
  for (StreamSocketPair* pair : {&out_pair, &err_pair}) {
    if (const int e = open_stream_socket_pair(*pair); e != 0) {
      return base::err(child_io_error(base::OsError::from_errno(e).message));
    }
  }
  base::ProcessOptions opts;
  opts.stdin_mode = base::Stdio::kNull;
  opts.stdout_mode = base::Stdio::kFd;
  opts.stdout_fd = out_pair.child.get();
  opts.stderr_mode = base::Stdio::kFd;
  opts.stderr_fd = err_pair.child.get();
  opts.close_other_fds = true;  // the child parses outside input: it gets its three streams only
  auto spawned = base::Child::spawn(argv, opts);
  // Only the child holds the writing ends now: our copies would keep end of stream from coming.
  out_pair.child = base::UniqueFd();
  err_pair.child = base::UniqueFd();
  if (!spawned.ok()) {
    if (spawned.error().code == ENOENT) {
      return base::err(MediaError::unsupported(
          "inline MP4/WebM video requires ffmpeg on PATH to extract frames; install ffmpeg or send pre-extracted "
          "frame tensors via /v1/generate"));
    }
    return base::err(child_io_error(spawned.error().message));
  }
  // From here on the Child kills (SIGKILL) and reaps the program on every early return.
  base::Child child = std::move(spawned).value();
  DrainedStream out{out_pair.parent.get(), {}, false, stdout_cap, "stdout"};
  DrainedStream err{err_pair.parent.get(), {}, false, stderr_cap, "stderr"};
  std::optional<base::ExitStatus> exited;
  for (;;) {
    if (state::BlockingTaskControl::Clock::now() >= control.deadline()) {
      return base::err(MediaError::timeout("media preprocessing exceeded its time limit"));
    }
    ZO_TRY(const bool out_progress, drain_once(out));
    ZO_TRY(const bool err_progress, drain_once(err));
    if (!exited) {
      auto polled = child.try_wait();
      if (!polled.ok()) return base::err(child_io_error(polled.error().message));
      exited = *polled;
    }
    if (out.ended && err.ended && exited) {
      return BoundedOutput{*exited, std::move(out.data), std::move(err.data)};
    }
    if (!out_progress && !err_progress) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (control.is_cancelled()) return base::err(MediaError::timeout("media preprocessing was cancelled"));
  }
}

}  // namespace zo::server::multimodal
