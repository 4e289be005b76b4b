/*
 * Runs the Metal tools as child processes and turns their failures into one readable line. The
 * list of developer directories is worked out first and handed to the command runner, which tries
 * xcrun under one after another until an attempt succeeds and otherwise returns all the failures
 * joined together. Commands and captured streams pass through the quoting and shortening functions
 * on their way into that message. No state is kept between calls, and removing partial outputs
 * after a failure is left to the caller.
 */
#include "bench/metal_toolchain.h"

#include <system_error>

#include "base/env.h"
#include "base/process.h"
#include "base/text.h"

namespace zo::bench {

namespace fs = std::filesystem;

namespace {

// Every child process of this program gets a bounded wait and is reaped: a hung xcrun or
// xcode-select would otherwise stall metal-build for ever with no report written. The bounds sit
// far above the real work (a Metal compile takes minutes at most, xcode-select answers at once);
// a child past its bound is killed and its attempt fails as "terminated by signal".
constexpr std::chrono::minutes kToolchainCommandBound{30};
constexpr std::chrono::seconds kXcodeSelectBound{30};

// The error_code overload doesn't throw, so a missing or unreadable path simply counts as no
// directory.
bool tc_is_dir(const std::string& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string tc_dir_label(const std::optional<std::string>& candidate) {
  return "DEVELOPER_DIR=" + candidate.value_or("<inherited>");
}

// A space, a quote or any non-ASCII byte falls outside this set and makes the whole word quoted.
bool tc_bare_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '=' || c == '_';
}

std::string tc_quote(std::string_view word) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < word.size(); ++i) {
    const auto c = static_cast<unsigned char>(word[i]);
    // The C1 control characters U+0080..U+009F (0xC2 0x80..0x9F in UTF-8) are escaped too.
    if (c == 0xC2 && i + 1 < word.size()) {
      const auto next = static_cast<unsigned char>(word[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += "\\u{";
        out += kHex[next >> 4];
        out += kHex[next & 0xF];
        out += "}";
        // Steps over the second byte, which would otherwise be copied into the output on its own.
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out += kHex[c >> 4];
          out += kHex[c & 0xF];
          out += "}";
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Bytes of the UTF-8 character that starts with `lead` (the text is valid UTF-8).
std::size_t tc_char_len(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
}

}  // namespace

// Order is priority. DEVELOPER_DIR is taken without checking that it exists, so a wrong value
// shows up in the failure text. The empty candidate closes the list, so it is never empty.
std::vector<std::optional<std::string>> xcrun_developer_dir_candidates() {
  std::vector<std::optional<std::string>> out;
  auto add = [&](const std::string& dir) {
    for (const auto& c : out) {
      // A directory found in two ways is tried once, at its earlier place.
      if (c == dir) return;
    }
    out.emplace_back(dir);
  };
  if (auto dev = base::env_var_now("DEVELOPER_DIR")) add(*dev);
  const std::string xcode = "/Applications/Xcode.app/Contents/Developer";
  if (tc_is_dir(xcode)) add(xcode);
  base::ProcessOptions opts;
  if (auto selected = base::run({"xcode-select", "-p"}, opts, kXcodeSelectBound);
      selected.ok() && selected->status.success()) {
    if (base::is_valid_utf8(selected->stdout_data)) {
      // The path is printed with a line end, which must go before the directory test.
      const std::string trimmed(base::trim_unicode_white_space(selected->stdout_data));
      if (!trimmed.empty() && tc_is_dir(trimmed)) add(trimmed);
    }
  }
  out.emplace_back(std::nullopt);
  return out;
}

base::Result<std::string, std::string> run_toolchain_command_with_output(
    const std::vector<std::string>& command, const fs::path& cwd, const std::optional<std::string>& path,
    const std::vector<std::optional<std::string>>& candidates) {
  if (command.empty()) return base::err(std::string("toolchain command must not be empty"));
  const std::string rendered = shell_join_command(command);
  std::vector<std::optional<std::string>> attempts;
  if (command[0] == "xcrun") {
    if (candidates.empty()) return base::err("failed to spawn " + rendered);
    attempts = candidates;
  } else {
    attempts.emplace_back(std::nullopt);
  }
  std::vector<std::string> failures;
  for (const auto& candidate : attempts) {
    base::ProcessOptions opts;
    opts.cwd = cwd.string();
    if (path) opts.env_set["PATH"] = *path;
    // An empty candidate sets nothing, so the child sees whatever DEVELOPER_DIR this process has.
    if (candidate && command[0] == "xcrun") opts.env_set["DEVELOPER_DIR"] = *candidate;
    auto out = base::run(command, opts, kToolchainCommandBound);
    const std::string label = tc_dir_label(command[0] == "xcrun" ? candidate : std::nullopt);
    if (!out.ok()) {
      failures.push_back(label + ": failed to spawn " + rendered + ": " + out.error().message);
      continue;
    }
    // The first success returns at once and discards the failures gathered before it.
    if (out->status.success()) return std::move(out->stdout_data);
    const std::string ended =
        out->status.code ? "exit code " + std::to_string(*out->status.code) : std::string("terminated by signal");
    std::string failure = label + ": command failed with " + ended + ": " + rendered;
    if (auto s = summarize_command_stream(out->stderr_data)) failure += "; stderr=" + *s;
    if (auto s = summarize_command_stream(out->stdout_data)) failure += "; stdout=" + *s;
    failures.push_back(std::move(failure));
  }
  return base::err(base::join(failures, " | "));
}

std::optional<std::string> summarize_command_stream(std::string_view bytes) {
  // Replacing invalid bytes first is what allows stepping by lead byte below.
  const std::string text = base::utf8_lossy(bytes);
  std::string joined;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t next = base::skip_unicode_white_space(text, i);
    if (next != i) {
      i = next;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && base::skip_unicode_white_space(text, j) == j) {
      j += tc_char_len(text[j]);
    }
    if (!joined.empty()) joined += ' ';
    joined.append(text, i, j - i);
    i = j;
  }
  if (joined.empty()) return std::nullopt;
  // At most 240 bytes is also at most 240 characters, so counting is needed only beyond that.
  if (joined.size() <= 240) return joined;
  // The first 240 characters (not bytes).
  std::size_t end = 0;
  // May reach the end early: 150 two-byte characters take 300 bytes and are kept whole, with the
  // dots still added.
  for (int chars = 0; chars < 240 && end < joined.size(); ++chars) {
    end += tc_char_len(joined[end]);
  }
  return joined.substr(0, end) + "...";
}

// The result is for messages only; processes are started from the word list itself.
std::string shell_join_command(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    const std::string& w = words[i];
    if (w.empty()) continue;
    bool bare = true;
    for (char c : w) bare = bare && tc_bare_char(c);
    out += bare ? w : tc_quote(w);
  }
  return out;
}

void cleanup_partial_build_outputs(const fs::path& air, const fs::path& metalar, const fs::path& metallib) {
  for (const fs::path* p : {&air, &metalar, &metallib}) {
    std::error_code ec;
    // A file that is missing or can't be removed is passed over, so the other paths still get
    // their turn.
    fs::remove(*p, ec);
  }
}

}  // namespace zo::bench
