// The model-hub listing of the maker's organisation: every page of
// /api/models?author=Quorvane&limit=1000, following the Link header, the ids that pass the
// shape check, and the families built from them.
#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "cli/tui/catalog.h"

namespace zo::tui {

// The message of a catalog thread: a successful listing, a family rebuild, or a failure
// (always with an empty family list).
struct CatalogHub {
  std::vector<std::string> repo_ids;
  std::vector<Family> families;
};
struct CatalogFamilies {
  std::vector<Family> families;
};
struct CatalogFailed {
  std::string error;
  std::vector<Family> families;
};
using CatalogRefresh = std::variant<CatalogHub, CatalogFamilies, CatalogFailed>;

// The hub's address: $HF_ENDPOINT when set, else the public hub over https. The `download`
// child that fetches a listed model addresses the hub named by $HF_ENDPOINT, so the listing
// follows it too: a catalog read from another hub would offer repositories the download cannot
// find (and it lets a local stand-in answer both in tests).
std::string hub_endpoint();

// How long one page may take, counted from the start of its call: connecting, sending the
// request, waiting for the answer and reading the whole body (redirects included).
inline constexpr std::chrono::milliseconds kHubPageTimeLimit = std::chrono::seconds(45);

// Lists the organisation's repositories (blocking, each page within `page_time_limit`); the
// accepted ids in first-seen order, or one of the listing's error messages.
base::Result<std::vector<std::string>> list_hub_repo_ids(const std::string& endpoint,
                                                         std::chrono::milliseconds page_time_limit = kHubPageTimeLimit);

// The next-page link of a Link header value, or "" when there is none.
std::string next_link(std::string_view link_header);

// The whole thread body: offline check, listing, family build.
CatalogRefresh run_hub_listing();

}  // namespace zo::tui
