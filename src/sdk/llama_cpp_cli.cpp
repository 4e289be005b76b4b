#include "sdk/llama_cpp_cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "sdk/delegated_generate.h"

namespace zo::sdk {

namespace {

using LK = LlamaCppBackendError::Kind;

std::atomic<std::uint64_t> g_prompt_counter{0};

LlamaCppBackendError cli_error(LK kind, std::string command) {
  LlamaCppBackendError e;
  e.kind = kind;
  e.selected_backend = SelectedBackend::LlamaCpp;
  e.command = std::move(command);
  return e;
}

// Writes the prompt into a new file only we can read; a partly written file is removed.
base::Result<void, std::string> write_prompt_file(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::err(base::os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return base::err(base::os_error_text(saved));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(path.c_str());
    return base::err(base::os_error_text(saved));
  }
  return {};
}

std::string prompt_file_path() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t n = g_prompt_counter.fetch_add(1);
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return (dir / ("zo-engine-llama-prompt-" + std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" +
                 std::to_string(n) + ".txt"))
      .string();
}

// The index of the first byte that breaks UTF-8, for the decoding error's text.
std::string utf8_error_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !base::is_valid_utf8(s.substr(i, len))) break;
    i += len;
  }
  return "invalid utf-8 sequence from index " + std::to_string(i);
}

}  // namespace

std::string cli_float_text(float value) {
  std::string t = base::json::format_f32(value);
  if (t == "null") return t;
  std::string sign;
  if (!t.empty() && t[0] == '-') {
    sign = "-";
    t.erase(0, 1);
  }
  int exp = 0;
  if (auto e = t.find('e'); e != std::string::npos) {
    exp = std::stoi(t.substr(e + 1));
    t.erase(e);
  }
  // Digits and the position of the decimal point among them.
  std::string digits;
  int point = 0;
  if (auto dot = t.find('.'); dot != std::string::npos) {
    digits = t.substr(0, dot) + t.substr(dot + 1);
    point = static_cast<int>(dot);
  } else {
    digits = t;
    point = static_cast<int>(t.size());
  }
  point += exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  // Trim trailing fractional zeros and a bare point; leading zeros of the integer part.
  if (out.find('.') != std::string::npos) {
    while (out.back() == '0') out.pop_back();
    if (out.back() == '.') out.pop_back();
  }
  while (out.size() > 1 && out[0] == '0' && out[1] != '.') out.erase(0, 1);
  if (out == "0") sign.clear();
  return sign + out;
}

std::vector<std::string> llama_cpp_cli_args(const LlamaCppCliConfig& config, const GenerateRequest& request,
                                            const std::string& prompt_path) {
  const auto& s = request.sampling;
  std::vector<std::string> a = {"--simple-io",      "--no-display-prompt",
                                "--single-turn",    "--log-disable",
                                "--model",          config.model_path.string(),
                                "--file",           prompt_path,
                                "--n-predict",      std::to_string(request.max_output_tokens),
                                "--seed",           std::to_string(s.seed),
                                "--temp",           cli_float_text(s.temperature),
                                "--top-p",          cli_float_text(s.top_p),
                                "--top-k",          std::to_string(s.top_k),
                                "--repeat-penalty", cli_float_text(s.repetition_penalty)};
  if (s.min_p) {
    a.push_back("--min-p");
    a.push_back(cli_float_text(*s.min_p));
  }
  if (s.repetition_context_size) {
    a.push_back("--repeat-last-n");
    a.push_back(std::to_string(*s.repetition_context_size));
  }
  for (const auto& stop : request.stop_sequences) {
    a.push_back("--stopping-string");
    a.push_back(stop);
  }
  a.insert(a.end(), config.extra_args.begin(), config.extra_args.end());
  return a;
}

std::string extract_cli_response(std::string_view out) {
  constexpr std::string_view marker = "assistant:\n\n";
  if (auto m = out.find(marker); m != std::string_view::npos) {
    std::string_view reply = out.substr(m + marker.size());
    auto end = reply.find("\n[ Prompt:");
    if (end == std::string_view::npos) end = reply.find("\nExiting...");
    if (end != std::string_view::npos) reply = reply.substr(0, end);
    // Trailing white space goes (every Unicode white-space character); leading white space
    // stays. The output was checked to be UTF-8 before it got here.
    if (base::skip_unicode_white_space(reply, 0) == reply.size()) return std::string();
    const std::string_view trimmed = base::trim_unicode_white_space(reply);
    return std::string(reply.substr(0, static_cast<std::size_t>(trimmed.data() - reply.data()) + trimmed.size()));
  }
  if (out.find("[ Prompt:") != std::string_view::npos || out.find("llama-cli") != std::string_view::npos ||
      out.find("Exiting...") != std::string_view::npos) {
    ZO_WARN("zo_engine_sdk::llama_cpp",
            "llama-cli output did not contain expected assistant marker; returning trimmed stdout");
  }
  std::string_view whole = out;
  if (whole.ends_with('\n')) {
    whole.remove_suffix(1);
    if (whole.ends_with('\r')) whole.remove_suffix(1);
  }
  return std::string(whole);
}

namespace {

// Runs the program to its end or to `time_limit` (then its group is killed with no grace
// period), collecting both output pipes. base::run reads standard output and standard error
// together in one poll loop while the program runs, in place of one reader thread per pipe:
// both pipes are drained all the time, so a program that writes much output never blocks on a
// full pipe, and a read failure ends the reading of that pipe with the bytes read before it
// kept. After a kill at the time limit the drain is bounded: a helper the program started may
// hold the pipes open, and waiting for it to close them would outlast the deadline the caller
// set.
base::Result<base::Output, base::OsError> run_command_with_timeout(const std::vector<std::string>& argv,
                                                                   const base::ProcessOptions& options,
                                                                   std::chrono::milliseconds time_limit) {
  return base::run(argv, options, time_limit, std::nullopt, std::chrono::milliseconds(0));
}

}  // namespace

base::Result<GenerateResponse, LlamaCppBackendError> run_llama_cpp_cli_generate(std::uint64_t request_id,
                                                                                const RuntimeReport& runtime,
                                                                                const LlamaCppCliConfig& config,
                                                                                const GenerateRequest& request,
                                                                                std::chrono::milliseconds time_limit) {
  if (!request.input_tokens.empty()) return base::err(cli_error(LK::UnsupportedTokenPrompt, {}));
  if (!request.input_text) return base::err(cli_error(LK::MissingInputText, {}));
  const std::string command = base::utf8_lossy(config.cli_path.string());

  const std::string path = prompt_file_path();
  if (auto w = write_prompt_file(path, *request.input_text); !w.ok()) {
    LlamaCppBackendError e = cli_error(LK::PromptFileWrite, {});
    e.path = path;
    e.source = std::move(w).error();
    return base::err(std::move(e));
  }
  struct RemoveFile {
    std::string path;
    ~RemoveFile() { ::unlink(path.c_str()); }
  } remove_file{path};

  std::vector<std::string> argv = {config.cli_path.string()};
  auto args = llama_cpp_cli_args(config, request, path);
  argv.insert(argv.end(), args.begin(), args.end());
  // Its own process group, so that helpers it starts are stopped with it at the time limit and
  // cannot hold the output pipes open. At the limit the group is killed with no grace period.
  base::ProcessOptions options;
  options.new_process_group = true;
  auto ran = run_command_with_timeout(argv, options, time_limit);
  if (!ran.ok()) {
    LlamaCppBackendError e = cli_error(LK::CommandLaunch, command);
    e.source = ran.error().message;
    return base::err(std::move(e));
  }
  if (ran->timed_out) {
    LlamaCppBackendError e = cli_error(LK::CommandTimedOut, command);
    e.timeout_seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(time_limit).count());
    return base::err(std::move(e));
  }
  if (!ran->status.success()) {
    LlamaCppBackendError e = cli_error(LK::CommandFailed, command);
    e.status = ran->status.code ? std::to_string(*ran->status.code) : std::string("terminated by signal");
    std::string err_text = base::utf8_lossy(ran->stderr_data);
    e.stderr_text = std::string(base::trim_unicode_white_space(err_text));
    return base::err(std::move(e));
  }
  if (!base::is_valid_utf8(ran->stdout_data)) {
    LlamaCppBackendError e = cli_error(LK::NonUtf8Output, command);
    e.source = utf8_error_text(ran->stdout_data);
    return base::err(std::move(e));
  }
  LlamaCppBlockingAnswer a;
  a.prompt_text = request.input_text;
  a.output_text = extract_cli_response(ran->stdout_data);
  a.route.execution_plan = "llama_cpp.blocking_cli";
  return build_llama_cpp_blocking_response(request_id, request.model_id, runtime, std::move(a));
}

}  // namespace zo::sdk
