/*
 * Fetches the organisation's model ids from the hub and turns them, or the reason for failing,
 * into one catalog message. run_hub_listing checks offline mode, then list_hub_repo_ids walks the
 * pages: fetch_page brings one in, next_link finds its successor, and accepted_id filters the
 * entries. Nothing is kept between calls; the token is read once per listing and handed to each
 * page. Any failing page ends the whole listing with an error, so a partial catalog is never
 * returned.
 */
#include "cli/tui/hub_listing.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/env.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/repo_ref.h"
#include "http/client.h"
#include "http/url.h"

namespace zo::tui {
namespace {

// Serves both as the author in the query and as the required id prefix. The message for an empty
// listing spells the name out itself, so a change here has to be made there too.
constexpr std::string_view kOrganisation = "Quorvane";
constexpr std::size_t kMaxPages = 20;
// 10 MiB, applied to each page's body separately.
constexpr std::size_t kMaxBody = 10485760;
// Redirects followed per page: hops 0 to 5 make at most six requests, and a redirect in answer to
// the sixth is an error.
constexpr int kMaxRedirects = 5;

// A variable that is set but blank counts as unset, so the second name still gets its turn. The
// result is a copy because the trimmed view points into the local value.
std::optional<std::string> hub_token() {
  for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}) {
    if (auto v = base::env_var(name)) {
      std::string_view t = base::trim_unicode_white_space(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return std::nullopt;
}

bool hub_offline() {
  auto v = base::env_var("HF_HUB_OFFLINE");
  if (!v) return false;
  return base::parse_flag(*v);
}

// A Location value made absolute against the URL it came from.
std::string resolve_location(const http::Url& from, std::string_view location) {
  if (location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0) return std::string(location);
  std::string origin = from.scheme + "://" +
                       (from.host.find(':') != std::string::npos ? "[" + from.host + "]" : from.host) + ":" +
                       std::to_string(from.port);
  if (!location.empty() && location[0] == '/') return origin + std::string(location);
  // A relative location replaces what follows the last slash: "page2" against "/api/models"
  // becomes "/api/page2".
  std::string base = from.target.substr(0, from.target.rfind('/') + 1);
  return origin + base + std::string(location);
}

struct Page {
  int status = 0;
  std::string link;
  std::string body;
};

// One page, following redirects, all within `time_limit` from now: a body that trickles in
// just inside each read's timeout still ends with the page's. Errors come back already worded
// as the listing's messages.
base::Result<Page> fetch_page(const std::string& url, const std::optional<std::string>& token,
                              std::chrono::milliseconds time_limit) {
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.read_timeout = time_limit;
  options.write_timeout = time_limit;
  // Set once, before the loop, so that redirects share one budget instead of each starting a new
  // one.
  options.deadline = std::chrono::steady_clock::now() + time_limit;
  auto fail = [](const std::string& e) { return base::err("Hugging Face model list request failed: " + e); };
  std::string current = url;
  std::optional<http::Url> origin;
  for (int hop = 0;; ++hop) {
    auto parsed = http::parse_url(current);
    if (!parsed.ok()) return fail(parsed.error());
    // Stays at the first URL for the whole chain. The token is therefore judged against the hub
    // and not against the previous hop, and a chain that comes back to the hub carries it again.
    if (!origin) origin = *parsed;
    auto conn = http::ClientConnection::open(*parsed, options);
    if (!conn.ok()) return fail(conn.error());
    http::ClientRequest req;
    req.target = parsed->target;
    req.headers.set("user-agent", "zo-engine");
    req.headers.set("accept", "application/json");
    // The token belongs to the hub: a redirect to another scheme, host or port (a storage
    // host, or plain http) is followed without it.
    const bool same_origin =
        parsed->scheme == origin->scheme && parsed->host == origin->host && parsed->port == origin->port;
    if (token && same_origin) {
      for (char c : *token) {
        // Trimming only cleaned the ends of the token, and a line break inside it would end the
        // header early. The cast matters where char is signed: bytes from 0x80 up would be
        // negative and count as control characters.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
          return fail("invalid character in the Authorization header value");
        }
      }
      req.headers.set("authorization", "Bearer " + *token);
    }
    auto head = (*conn)->send(req);
    if (!head.ok()) return fail(head.error());
    int status = head->status;
    // 304 is no redirect. A 3xx answer without a Location also falls through and is read as the
    // page itself.
    if (status >= 300 && status < 400 && status != 304) {
      if (auto loc = head->headers.get("location")) {
        if (hop >= kMaxRedirects) return fail("too many redirects");
        current = resolve_location(*parsed, *loc);
        continue;
      }
    }
    if (status >= 400) return base::err("Hugging Face model list returned HTTP " + std::to_string(status));
    Page page;
    page.status = status;
    if (auto link = head->headers.get("link")) page.link = std::string(*link);
    auto body = (*conn)->read_to_end(kMaxBody);
    if (!body.ok()) return base::err("reading Hugging Face response: " + body.error());
    page.body = base::utf8_lossy(*body);
    return page;
  }
}

// The prefix match is case-sensitive. Exactly one slash and no "@" leave a plain owner/name, and
// parse_repo_ref has the last word, so every listed id is one the command line's own parser takes.
bool accepted_id(const base::json::Value& element) {
  if (!element.is_object()) return false;
  const base::json::Value* id = element.find("id");
  if (!id || !id->is_string()) return false;
  const std::string& s = id->as_string();
  if (s.rfind(std::string(kOrganisation) + "/", 0) != 0) return false;
  if (s.find('@') != std::string::npos || std::count(s.begin(), s.end(), '/') != 1) return false;
  return cli::parse_repo_ref(s).ok();
}

}  // namespace

// Trailing slashes go because list_hub_repo_ids appends "/api/models?" and demands that exact
// prefix of each next link; a doubled slash would make the hub's own links fail the comparison.
std::string hub_endpoint() {
  std::string e = base::env_non_blank("HF_ENDPOINT").value_or("https://" + std::string(cli::kHubHost));
  while (!e.empty() && e.back() == '/') e.pop_back();
  return e;
}

std::string next_link(std::string_view link_header) {
  std::size_t start = 0;
  while (start <= link_header.size()) {
    std::size_t comma = link_header.find(',', start);
    if (comma == std::string_view::npos) comma = link_header.size();
    std::string_view element = base::trim_ascii_white_space(link_header.substr(start, comma - start));
    // After the last element this is one past the size, which ends the loop.
    start = comma + 1;
    std::size_t semi = element.find(';');
    std::string_view link = element.substr(0, semi);
    bool is_next = false;
    while (semi != std::string_view::npos) {
      std::size_t next = element.find(';', semi + 1);
      std::string_view param = base::trim_ascii_white_space(element.substr(semi + 1, next - semi - 1));
      // Advanced before the checks below, so that the continue for a parameter without "=" still
      // moves on. On the last parameter next is npos, and substr above clamps the oversized
      // length.
      semi = next;
      std::size_t eq = param.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = base::trim_ascii_white_space(param.substr(0, eq));
      std::string_view value = base::trim_ascii_white_space(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (base::equals_ignore_ascii_case(name, "rel") && base::equals_ignore_ascii_case(value, "next")) is_next = true;
    }
    if (!is_next) continue;
    link = base::trim_ascii_white_space(link);
    while (!link.empty() && link.front() == '<') link.remove_prefix(1);
    while (!link.empty() && link.back() == '>') link.remove_suffix(1);
    link = base::trim_ascii_white_space(link);
    // An empty target is passed over, and a later element may still supply the link.
    if (!link.empty()) return std::string(link);
  }
  return "";
}

base::Result<std::vector<std::string>> list_hub_repo_ids(const std::string& endpoint,
                                                         std::chrono::milliseconds page_time_limit) {
  const std::string prefix = endpoint + "/api/models?";
  std::string url = prefix + "author=" + std::string(kOrganisation) + "&limit=1000";
  const std::optional<std::string> token = hub_token();
  std::set<std::string> visited, seen;
  std::vector<std::string> ids;
  for (std::size_t page_no = 0;; ++page_no) {
    // fetch_page takes the origin of the URL it is given as the hub's and sends the token there,
    // so a next link must stay under the same endpoint. The visited set stops links that lead back
    // in a circle.
    if (url.rfind(prefix, 0) != 0 || visited.count(url)) {
      return base::err(std::string("Hugging Face returned an invalid pagination link"));
    }
    visited.insert(url);
    ZO_TRY(Page page, fetch_page(url, token, page_time_limit));
    std::string next = next_link(page.link);
    auto doc = base::json::parse(page.body);
    if (!doc.ok()) return base::err("Hugging Face model list was not JSON: " + doc.error().to_string());
    if (!doc->is_array()) return base::err(std::string("Hugging Face model list was not a JSON array"));
    for (const base::json::Value& element : doc->items()) {
      if (!accepted_id(element)) continue;
      const std::string& id = element.find("id")->as_string();
      if (seen.insert(id).second) ids.push_back(id);
    }
    if (next.empty()) break;
    // Reached only when another page is announced: twenty pages pass if the twentieth has no next
    // link, and fail if it has one.
    if (page_no + 1 >= kMaxPages)
      return base::err(std::string("Hugging Face model list exceeded the pagination limit"));
    url = next;
  }
  if (ids.empty()) return base::err(std::string("Hugging Face returned no Quorvane models"));
  return ids;
}

CatalogRefresh run_hub_listing() {
  if (hub_offline()) return CatalogFailed{"Hugging Face offline mode is enabled", {}};
  auto ids = list_hub_repo_ids(hub_endpoint());
  if (!ids.ok()) return CatalogFailed{ids.error(), {}};
  // Built before the return below moves the ids away.
  std::vector<Family> families = build_families_from_repo_ids(*ids);
  return CatalogHub{std::move(*ids), std::move(families)};
}

}  // namespace zo::tui
