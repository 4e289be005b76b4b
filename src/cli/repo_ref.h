// Model-hub references typed by users: "owner/repo", "owner/repo@rev", hub page links
// (optionally ".../tree/<rev>", with a query or fragment), and the hub host without a scheme.
//
//   ZO_TRY(RepoRef ref, parse_repo_ref("https://huggingface.co/owner/repo/tree/main"));
//   // ref.repo_id == "owner/repo", ref.revision == "main"
//
// Every refusal is a message naming the expected form; nothing is printed here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zo::cli {

// The hub's long and short host names and its page address.
inline constexpr std::string_view kHubHost = "huggingface.co";
inline constexpr std::string_view kHubShortHost = "hf.co";

struct RepoRef {
  std::string repo_id;
  std::optional<std::string> revision;
  bool operator==(const RepoRef&) const = default;
};

base::Result<RepoRef> parse_repo_ref(std::string_view input);

// Either hub host, after an optional "www." (ASCII case ignored).
bool is_hf_host(std::string_view host);
// The text before the first '?' or '#'.
std::string_view strip_url_query_and_fragment(std::string_view text);
// A non-empty name of ASCII letters, digits, '-', '.', '_' that neither starts nor ends with
// '-' or '.', holds no "--" or "..", and does not end with ".git".
bool valid_segment(std::string_view segment);

}  // namespace zo::cli
