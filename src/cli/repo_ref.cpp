/*
 * Turns a typed model reference into a repository id and an optional revision, or into a refusal
 * text. The parser reduces URL, host-prefixed and bare forms to one path, then splits it at
 * slashes and picks out owner, name and revision. Names are checked as typed, while revisions are
 * percent-decoded first and checked afterwards. The pieces are views into the caller's input until
 * the result is built, so that input must stay alive during the call.
 */
#include "cli/repo_ref.h"

#include <vector>

#include "base/text.h"
#include "cli/toolkit.h"

namespace zo::cli {
namespace {

// Callers pass the untrimmed input, so the message shows exactly what was typed, outer spaces
// included.
std::string reference_refusal(std::string_view input) {
  return "invalid Hugging Face repo reference " + quote_text(input) + "; expected `owner/repo` or https://" +
         std::string(kHubHost) + "/owner/repo (optionally with @revision or /tree/revision)";
}

std::string revision_refusal(std::string_view revision, std::string_view input) {
  return "invalid Git revision " + quote_text(revision) + " in " + quote_text(input) +
         "; expected a branch, tag, or commit without traversal, empty path components, or Git-ref "
         "metacharacters";
}

std::string host_refusal(std::string_view authority) {
  return "unsupported model host " + quote_text(authority) + "; only " + std::string(kHubHost) +
         " links are supported (or pass a bare `owner/repo` repo id)";
}

std::string_view drop_one_trailing_slash(std::string_view path) {
  // Removes one slash only: "owner/repo//" keeps an empty third segment and is refused later.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool valid_port(std::string_view port) {
  if (port.empty()) return false;
  unsigned long value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow: 99999 stops here at its
    // fifth digit.
    if (value > 65535) return false;
  }
  return true;
}

// Empty pieces are kept, so "a//b" gives three parts and an empty path gives one empty part. The
// callers rely on this to detect doubled slashes.
std::vector<std::string_view> split_slash(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

// Starting at or past the end gives an empty string, which is how a bare "/tree" becomes an empty
// revision.
std::string join_from(const std::vector<std::string_view>& parts, size_t first) {
  std::string out;
  for (size_t i = first; i < parts.size(); ++i) {
    if (i > first) out += '/';
    out += parts[i];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more bytes, so a '%' with fewer than two characters after it fails.
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex_digit(text[i + 1]);
    int lo = hex_digit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the whole result, because one character may be spread over several escapes. "%ff"
  // decodes to a lone byte and fails here. Passing this check is also what lets next_char read
  // without bounds checks.
  if (!base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Decodes one UTF-8 character starting at `i` (the text is valid UTF-8).
char32_t next_char(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone gives the length; the bytes after it are then read unchecked, which is
  // sound only for valid UTF-8.
  int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Expects decoded, valid UTF-8. Rules about the whole text come first, then forbidden characters,
// then rules for each slash-separated component.
bool valid_revision(std::string_view rev) {
  if (rev.empty() || rev == "@") return false;
  if (rev.front() == '/' || rev.back() == '/' || rev.back() == '.') return false;
  if (rev.find("//") != std::string_view::npos || rev.find("..") != std::string_view::npos ||
      rev.find("@{") != std::string_view::npos) {
    return false;
  }
  // No increment here, because next_char moves the index past the whole character.
  for (size_t i = 0; i < rev.size();) {
    char32_t c = next_char(rev, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || base::is_unicode_white_space(c)) return false;
    switch (c) {
      case '*':
      case ':':
      case '?':
      case '[':
      case '\\':
      case '^':
      case '~': return false;
      default: break;
    }
  }
  for (std::string_view part : split_slash(rev)) {
    // Catches hidden components in the middle as well, such as "feat/.hidden".
    if (part.empty() || part.front() == '.') return false;
    if (part.size() >= 5 && base::equals_ignore_ascii_case(part.substr(part.size() - 5), ".lock")) return false;
  }
  return true;
}

}  // namespace

bool is_hf_host(std::string_view host) {
  if (host.size() >= 4 && base::equals_ignore_ascii_case(host.substr(0, 4), "www.")) host.remove_prefix(4);
  return base::equals_ignore_ascii_case(host, kHubHost) || base::equals_ignore_ascii_case(host, kHubShortHost);
}

std::string_view strip_url_query_and_fragment(std::string_view text) {
  return text.substr(0, text.find_first_of("?#"));
}

bool valid_segment(std::string_view segment) {
  if (segment.empty()) return false;
  for (char edge : {segment.front(), segment.back()}) {
    if (edge == '-' || edge == '.') return false;
  }
  if (segment.find("--") != std::string_view::npos || segment.find("..") != std::string_view::npos) return false;
  // Compared with case, unlike the host names.
  if (segment.ends_with(".git")) return false;
  for (char c : segment) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<RepoRef> parse_repo_ref(std::string_view input) {
  std::string_view s = base::trim_unicode_white_space(input);
  if (s.empty()) return base::err("empty model reference; pass `owner/repo` or a Hugging Face URL");

  std::string_view path;
  if (size_t scheme_end = s.find("://"); scheme_end != std::string_view::npos) {
    std::string_view scheme = s.substr(0, scheme_end);
    if (!base::equals_ignore_ascii_case(scheme, "http") && !base::equals_ignore_ascii_case(scheme, "https")) {
      return base::err("unsupported URL scheme in " + quote_text(input) + "; only https://" + std::string(kHubHost) +
                       " links are supported");
    }
    std::string_view rest = s.substr(scheme_end + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // An '@' before the first slash would be user information, not a revision, and is refused. One
    // later in the path is still allowed.
    if (authority.find('@') != std::string_view::npos) return base::err(host_refusal(authority));
    std::string_view host = authority;
    if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      if (!valid_port(authority.substr(colon + 1))) return base::err(host_refusal(authority));
    }
    if (!is_hf_host(host)) return base::err(host_refusal(authority));
    // The query goes first, so that a slash standing before '?' becomes the last character and can
    // be dropped.
    path = drop_one_trailing_slash(strip_url_query_and_fragment(path));
  } else if (size_t slash = s.find('/'); slash != std::string_view::npos && is_hf_host(s.substr(0, slash))) {
    path = drop_one_trailing_slash(strip_url_query_and_fragment(s.substr(slash + 1)));
  } else {
    // A bare reference keeps '?' and '#', so "owner/repo?x" fails the segment check instead of
    // losing its tail.
    path = drop_one_trailing_slash(s);
  }

  std::vector<std::string_view> segments = split_slash(path);
  if (segments.size() < 2 || segments[0].empty() || segments[1].empty()) {
    return base::err(reference_refusal(input));
  }
  std::string_view owner = segments[0];
  std::string_view second = segments[1];
  // Searched in the second segment only, since the path is already split. For
  // "owner/repo@release/v2" that segment is "repo@release", and "v2" is joined back on below.
  size_t at = second.find('@');
  std::string_view name = second.substr(0, at);
  // One suffix is removed. A name of just ".git" becomes empty and "repo.git.git" still ends in
  // ".git", so valid_segment refuses both.
  if (name.size() > 3 && name.ends_with(".git")) name.remove_suffix(4);

  std::optional<std::string> revision;
  if (at != std::string_view::npos) {
    std::string rev(second.substr(at + 1));
    if (segments.size() > 2) rev += "/" + join_from(segments, 2);
    revision = rev;
  } else if (segments.size() > 2) {
    if (segments[2] == "tree") {
      // With nothing after "tree" this is empty but present, so the user gets the revision refusal
      // and not the default revision.
      revision = join_from(segments, 3);
    } else if (segments[2] == "resolve" || segments[2] == "blob") {
      return base::err(quote_text(input) + " links to a single file, not a model repo; pass the model page (https://" +
                       std::string(kHubHost) + "/owner/repo) instead");
    } else {
      return base::err(reference_refusal(input));
    }
  }

  std::string repo_id = std::string(owner) + "/" + std::string(name);
  // The limit counts owner, slash and name together: "owner/" plus 91 characters is 97 and is
  // refused.
  if (repo_id.size() > 96 || !valid_segment(owner) || !valid_segment(name)) {
    return base::err(reference_refusal(input));
  }
  if (!revision) return RepoRef{repo_id, std::nullopt};
  // Decoding waits until after the split, so "feature%2Fx" stays one segment and becomes
  // "feature/x". Validation follows decoding, so escaped dots or slashes meet the same rules as
  // plain ones.
  std::optional<std::string> decoded = percent_decode(*revision);
  // Decoding gave no text to show, so the message quotes the raw revision; the next refusal quotes
  // the decoded one.
  if (!decoded) return base::err(revision_refusal(*revision, input));
  if (!valid_revision(*decoded)) return base::err(revision_refusal(*decoded, input));
  return RepoRef{repo_id, *decoded};
}

}  // namespace zo::cli
