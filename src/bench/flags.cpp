/*
 * Checks and reads the flags of a subcommand and prepares the paths it is given.
 * reject_unknown_flags judges the shape of the whole argument list. The lookups scan that same
 * list by exact text and do not know which arguments are values, so a match is sure to be a flag
 * only once that check has passed. The number parsers turn a refused text into a usage error,
 * while the path helpers report a wrong state on disk as a contract error and a failed creation as
 * a runtime error. No state is kept between calls.
 */
#include "bench/flags.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/env.h"
#include "base/integer_text.h"
#include "base/text.h"

namespace zo::bench {

namespace {

// Two hyphens alone already count as a flag, while "-" and "-x" do not. This is why "-x" can serve
// as a value.
bool looks_like_flag(std::string_view arg) { return arg.size() >= 2 && arg.substr(0, 2) == "--"; }

bool contains_flag(std::span<const std::string_view> list, std::string_view arg) {
  return std::find(list.begin(), list.end(), arg) != list.end();
}

// The index of the value that follows the flag's first occurrence, or none when the flag is
// absent or the last argument.
std::optional<std::size_t> value_index(const Args& args, std::string_view flag) {
  // The search ends at the first match: for {"--seed", "1", "--seed", "2"} it gives index 1, and
  // the second pair is not looked at.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == flag) return i + 1 < args.size() ? std::optional<std::size_t>(i + 1) : std::nullopt;
  }
  return std::nullopt;
}

// Keeps three outcomes apart: no value present is a success holding an empty optional, a readable
// value is a success holding the number, and a bad value is an error carrying the parser's reason.
// The limit of T goes to the parser, so the later cast cannot cut off bits.
template <class T>
CliResult<std::optional<T>> parse_optional_unsigned_flag(const Args& args, std::string_view flag) {
  std::optional<std::size_t> at = value_index(args, flag);
  if (!at) return std::optional<T>();
  const std::string& value = args[*at];
  auto parsed = base::parse_unsigned_text(value, std::numeric_limits<T>::max());
  if (!parsed.ok()) {
    return base::err(
        CliError::usage("invalid value for " + std::string(flag) + ": " + value + " (" + parsed.error() + ")"));
  }
  return std::optional<T>(static_cast<T>(*parsed));
}

// Decodes one UTF-8 scalar at `i` (advancing it); a malformed byte decodes as itself, which
// is never white space.
char32_t next_scalar(std::string_view text, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the sequence length. For U+3000, bytes E3 80 80, E3 >> 4
  // is 0xE, so the length is 3; the payload starts as 3 and grows through 0xC0 to 0x3000.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the text is taken as one byte, so the loop below does not
  // read past the view.
  if (i + len > text.size()) len = 1;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += len;
  return c;
}

// The standard decimal text of a 32-bit float: an optional sign, then digits with an optional
// fraction and exponent, or the words inf, infinity and nan in any case. Rounded once, straight
// to the nearest float; a magnitude beyond the range reads as infinity, one below it as zero.
std::optional<float> parse_f32_text(std::string_view text) {
  std::string_view body = text;
  // The sign is taken off by hand because from_chars accepts a minus but no plus. It is put back
  // on the result at the end.
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // Without this test "+-1" would pass, since from_chars would read the remaining "-1" by itself.
  if (body.empty() || body[0] == '+' || body[0] == '-') return std::nullopt;
  // from_chars also reads "nan(...)" payloads, which the standard form has not.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  float value = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The number must use up the whole text. from_chars stops early in "1e", "0x10" and "1 ", which
  // refuses them. The pointer is compared before the range error is handled, because strtof would
  // ignore trailing characters.
  if (r.ptr != body.data() + body.size()) return std::nullopt;
  // from_chars leaves the value untouched on a range error, so the text is read a second time.
  // strtof needs a terminated string, which a view does not promise, hence the copy.
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtof gives the signed infinity or the rounded tiny value.
    value = std::strtof(std::string(body).c_str(), nullptr);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

CliResult<void> reject_unknown_flags(std::string_view command, const Args& args,
                                     std::span<const std::string_view> value_flags,
                                     std::span<const std::string_view> switches) {
  const std::string cmd(command);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!looks_like_flag(arg)) {
      return base::err(CliError::usage("unexpected argument for " + cmd + ": " + arg + "\n\n" + usage_text()));
    }
    // Switches are looked up first, so a name present in both lists would count as a switch and
    // take no value.
    if (contains_flag(switches, arg)) continue;
    if (contains_flag(value_flags, arg)) {
      if (i + 1 >= args.size()) return base::err(CliError::usage(arg + " expects a value for " + cmd));
      // A value beginning with two hyphens is refused, so a forgotten value does not swallow the
      // next flag.
      if (looks_like_flag(args[i + 1])) {
        return base::err(CliError::usage(arg + " expects a value for " + cmd + ", found flag " + args[i + 1]));
      }
      // Steps over the value, which would otherwise be judged as an argument of its own and
      // refused as unexpected.
      ++i;
      continue;
    }
    return base::err(CliError::usage("unknown flag for " + cmd + ": " + arg + "\n\n" + usage_text()));
  }
  return {};
}

// Does its own scan instead of using value_index, which gives the same empty result for an absent
// flag and for one without a value. Here the two cases need different messages.
CliResult<std::string> required_flag(const Args& args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) return base::err(CliError::usage("missing value for required flag " + std::string(flag)));
    return args[i + 1];
  }
  return base::err(CliError::usage("missing required flag " + std::string(flag)));
}

// The result is a copy, so it stays valid after args is gone. A caller cannot tell an absent flag
// from one that stands last.
std::optional<std::string> optional_named_flag(const Args& args, std::string_view flag) {
  std::optional<std::size_t> at = value_index(args, flag);
  if (!at) return std::nullopt;
  return args[*at];
}

bool has_flag(const Args& args, std::string_view flag) {
  return std::find(args.begin(), args.end(), flag) != args.end();
}

CliResult<std::optional<std::uint32_t>> parse_optional_u32_flag(const Args& args, std::string_view flag) {
  return parse_optional_unsigned_flag<std::uint32_t>(args, flag);
}

CliResult<std::optional<std::uint64_t>> parse_optional_u64_flag(const Args& args, std::string_view flag) {
  return parse_optional_unsigned_flag<std::uint64_t>(args, flag);
}

CliError invalid_flag_value(std::string_view flag, std::string_view type_name, std::string_view value) {
  return CliError::usage("invalid value for " + std::string(flag) + ": expected " + std::string(type_name) + ", got " +
                         std::string(value));
}

// The parser's own reason is dropped here; the message names the expected type instead, unlike
// parse_optional_u32_flag, which shows the reason.
CliResult<std::uint32_t> parse_flag_value(std::string_view value, std::string_view flag) {
  auto v = base::parse_unsigned_text(value, std::numeric_limits<std::uint32_t>::max());
  if (!v.ok()) return base::err(invalid_flag_value(flag, "u32", value));
  return static_cast<std::uint32_t>(*v);
}

CliResult<std::uint64_t> parse_u64_value(std::string_view value, std::string_view flag) {
  auto v = base::parse_unsigned_text(value, std::numeric_limits<std::uint64_t>::max());
  if (!v.ok()) return base::err(invalid_flag_value(flag, "u64", value));
  return *v;
}

// The limit is that of std::size_t on the build platform, although the result is carried as 64
// bits.
CliResult<std::uint64_t> parse_usize_value(std::string_view value, std::string_view flag) {
  auto v = base::parse_unsigned_text(value, std::numeric_limits<std::size_t>::max());
  if (!v.ok()) return base::err(invalid_flag_value(flag, "usize", value));
  return *v;
}

CliResult<float> parse_f32_value(std::string_view value, std::string_view flag) {
  std::optional<float> v = parse_f32_text(value);
  if (!v) return base::err(invalid_flag_value(flag, "f32", value));
  return *v;
}

// Only these two lower-case words pass; "TRUE" and "1" are refused.
CliResult<bool> parse_bool_value(std::string_view value, std::string_view flag) {
  if (value == "true") return true;
  if (value == "false") return false;
  return base::err(invalid_flag_value(flag, "bool", value));
}

// `start` is the first byte of the current part and `at` the first byte of the separator, so
// separators of several bytes stay out of the parts. For " a, b " the parts are bytes 1 to 2 and 4
// to 5, end excluded; the empty stretch between the comma and the blank is skipped.
std::vector<std::string_view> split_list_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_scalar(text, i);
    if (c == U',' || base::is_unicode_white_space(c)) {
      if (at > start) parts.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  // The last part has no separator after it and is added here.
  if (text.size() > start) parts.push_back(text.substr(start));
  return parts;
}

CliResult<std::vector<std::uint32_t>> parse_token_list(std::string_view text) {
  std::vector<std::uint32_t> ids;
  for (std::string_view part : split_list_parts(text)) {
    auto v = base::parse_unsigned_text(part, std::numeric_limits<std::uint32_t>::max());
    if (!v.ok()) {
      return base::err(CliError::usage("invalid token id " + std::string(part) +
                                       "; --tokens expects a comma- or space-separated u32 list"));
    }
    ids.push_back(static_cast<std::uint32_t>(*v));
  }
  return ids;
}

CliResult<void> ensure_output_root(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A path whose status cannot be read does not count as existing, so it goes on to
  // create_directories and its error is the one reported.
  if (std::filesystem::exists(status)) {
    if (std::filesystem::is_directory(status)) return {};
    return base::err(
        CliError::contract("output root exists but is not a directory: " + base::utf8_lossy(path.string())));
  }
  std::filesystem::create_directories(path, ec);
  // Only the error code decides. The boolean result is also false when there was simply nothing to
  // create.
  if (ec) {
    return base::err(CliError::runtime("failed to create output root " + base::utf8_lossy(path.string()) + ": " +
                                       base::os_error_text(ec.value())));
  }
  return {};
}

CliResult<void> require_existing_dir(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload does not throw on a file system error but gives false, so a missing
  // directory and an unreadable one share one message.
  if (std::filesystem::is_directory(path, ec)) return {};
  return base::err(CliError::contract("required directory does not exist or is not a directory: " +
                                      base::utf8_lossy(path.string())));
}

CliResult<void> require_existing_path(const std::filesystem::path& path) {
  struct stat st {};
  // Any kind of entry passes. stat follows links, so a dangling link counts as missing.
  if (::stat(path.c_str(), &st) == 0) return {};
  return base::err(CliError::contract("required path does not exist: " + base::utf8_lossy(path.string())));
}

}  // namespace zo::bench
