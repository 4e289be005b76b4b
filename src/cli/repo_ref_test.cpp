/*
 * Runs the reference parser over tables of accepted and refused inputs, then checks its segment,
 * host and query helpers directly. Refusals are compared as complete messages, so a change of
 * wording in the parser has to be repeated here. The last two tests cover link and slash edge
 * cases and the helpers that the parser combines.
 */
#include "cli/repo_ref.h"

#include <gtest/gtest.h>

namespace zo::cli {
namespace {

// An absent revision means that none was typed, which differs from an empty one: the parser
// refuses the latter.
struct RefCase {
  std::string input;
  std::string repo_id;
  std::optional<std::string> revision;
};

TEST(RepoRef, AcceptedForms) {
  const RefCase cases[] = {
      {"  owner/repo  ", "owner/repo", std::nullopt},
      {"Owner/Repo", "Owner/Repo", std::nullopt},
      {"owner/repo.git", "owner/repo", std::nullopt},
      {"owner/repo@main", "owner/repo", "main"},
      {"owner/repo/tree/main", "owner/repo", "main"},
      {"owner/repo/tree/feature%2Fx", "owner/repo", "feature/x"},
      {"owner/repo@release/v2", "owner/repo", "release/v2"},
      {"owner/repo@refs/pr/1", "owner/repo", "refs/pr/1"},
      {"owner/repo/", "owner/repo", std::nullopt},
      {"https://huggingface.co/owner/repo?download=true#top", "owner/repo", std::nullopt},
      {"https://huggingface.co/owner/repo/", "owner/repo", std::nullopt},
      {"HTTP://HF.CO:443/owner/repo/tree/v1", "owner/repo", "v1"},
      {"huggingface.co/owner/repo", "owner/repo", std::nullopt},
      {"WWW.HuggingFace.co/owner/repo", "owner/repo", std::nullopt},
  };
  for (const RefCase& c : cases) {
    auto ref = parse_repo_ref(c.input);
    // Fatal, because the lines below dereference the result; the parser's own message is printed
    // to explain a failure.
    ASSERT_TRUE(ref.ok()) << c.input << ": " << ref.error();
    EXPECT_EQ(ref->repo_id, c.repo_id) << c.input;
    EXPECT_EQ(ref->revision, c.revision) << c.input;
  }
}

TEST(RepoRef, RefusalsNameTheExpectedForm) {
  // The shared endings are written out here instead of being taken from the parser, so the test
  // notices when the parser's text changes.
  const std::string ref_tail =
      "; expected `owner/repo` or https://huggingface.co/owner/repo (optionally with @revision or /tree/revision)";
  const std::string rev_tail =
      "; expected a branch, tag, or commit without traversal, empty path components, or Git-ref metacharacters";
  const std::string host_tail = "; only huggingface.co links are supported (or pass a bare `owner/repo` repo id)";
  // Each input breaks one step of the parser. The 91-letter name gives 6 + 91 = 97 characters, one
  // over the limit. "repo@@" leaves the revision "@", "%zz" has no hex digits, and "%ff" decodes
  // to invalid UTF-8. A colon with no port and a host with a trailing dot both count as
  // unsupported hosts.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "empty model reference; pass `owner/repo` or a Hugging Face URL"},
      {" owner ", "invalid Hugging Face repo reference \" owner \"" + ref_tail},
      {"owner/.git", "invalid Hugging Face repo reference \"owner/.git\"" + ref_tail},
      {"owner/repo.git.git", "invalid Hugging Face repo reference \"owner/repo.git.git\"" + ref_tail},
      {"owner/repo//", "invalid Hugging Face repo reference \"owner/repo//\"" + ref_tail},
      {"owner/repo?x", "invalid Hugging Face repo reference \"owner/repo?x\"" + ref_tail},
      {"-owner/repo", "invalid Hugging Face repo reference \"-owner/repo\"" + ref_tail},
      {"owner/re--po", "invalid Hugging Face repo reference \"owner/re--po\"" + ref_tail},
      {"owner/re+po", "invalid Hugging Face repo reference \"owner/re+po\"" + ref_tail},
      {"owner/repo/commits/x", "invalid Hugging Face repo reference \"owner/repo/commits/x\"" + ref_tail},
      {"owner/" + std::string(91, 'r'),
       "invalid Hugging Face repo reference \"owner/" + std::string(91, 'r') + "\"" + ref_tail},
      {"owner/repo/tree", "invalid Git revision \"\" in \"owner/repo/tree\"" + rev_tail},
      {"owner/repo@", "invalid Git revision \"\" in \"owner/repo@\"" + rev_tail},
      {"owner/repo@a..b", "invalid Git revision \"a..b\" in \"owner/repo@a..b\"" + rev_tail},
      {"owner/repo@x.lock", "invalid Git revision \"x.lock\" in \"owner/repo@x.lock\"" + rev_tail},
      {"owner/repo@feat/.hidden", "invalid Git revision \"feat/.hidden\" in \"owner/repo@feat/.hidden\"" + rev_tail},
      {"owner/repo@v1:2", "invalid Git revision \"v1:2\" in \"owner/repo@v1:2\"" + rev_tail},
      {"owner/repo@@", "invalid Git revision \"@\" in \"owner/repo@@\"" + rev_tail},
      {"owner/repo@main.", "invalid Git revision \"main.\" in \"owner/repo@main.\"" + rev_tail},
      {"owner/repo@%zz", "invalid Git revision \"%zz\" in \"owner/repo@%zz\"" + rev_tail},
      {"owner/repo@%ff", "invalid Git revision \"%ff\" in \"owner/repo@%ff\"" + rev_tail},
      {"https://huggingface.co/owner/repo/resolve/main/config.json",
       "\"https://huggingface.co/owner/repo/resolve/main/config.json\" links to a single file, not a model repo; pass "
       "the model page (https://huggingface.co/owner/repo) instead"},
      {"ftp://huggingface.co/owner/repo",
       "unsupported URL scheme in \"ftp://huggingface.co/owner/repo\"; only https://huggingface.co links are "
       "supported"},
      {"https://example.com/owner/repo", "unsupported model host \"example.com\"" + host_tail},
      {"https://user@huggingface.co/owner/repo", "unsupported model host \"user@huggingface.co\"" + host_tail},
      {"https://huggingface.co:99999/owner/repo", "unsupported model host \"huggingface.co:99999\"" + host_tail},
      {"https://huggingface.co:/owner/repo", "unsupported model host \"huggingface.co:\"" + host_tail},
      {"https://huggingface.co./owner/repo", "unsupported model host \"huggingface.co.\"" + host_tail},
  };
  for (const auto& [input, message] : cases) {
    auto ref = parse_repo_ref(input);
    // error() is read only after this fatal check has shown that the parse failed.
    ASSERT_FALSE(ref.ok()) << input;
    EXPECT_EQ(ref.error(), message) << input;
  }
}

TEST(RepoRef, BlobLinksAndRevisionsOfSlashPaths) {
  // No scheme here, so this also proves that the bare host prefix is recognised before "blob" is
  // examined.
  auto blob = parse_repo_ref("huggingface.co/owner/repo/blob/main/x");
  ASSERT_FALSE(blob.ok());
  EXPECT_NE(blob.error().find("links to a single file"), std::string::npos);
  // The split leaves an empty piece after '@'; joining "main" back on gives "/main", refused for
  // its leading slash.
  EXPECT_TRUE(parse_repo_ref("owner/repo@/main").ok() == false);
  // The escaped slash survives the trailing-slash removal, decodes to "main/" and is then refused.
  // A plain trailing slash would have been dropped and accepted.
  EXPECT_TRUE(parse_repo_ref("owner/repo/tree/main%2F").ok() == false);
  // The empty segment between the slashes is kept by the split, so the joined revision is again
  // "a//b".
  EXPECT_TRUE(parse_repo_ref("owner/repo@a//b").ok() == false);
}

TEST(RepoRef, SegmentsAndHosts) {
  EXPECT_TRUE(valid_segment("Qwen3.6-27B_x"));
  // One case for each rule: empty text, a bad first or last character, doubled marks, the ".git"
  // ending, and characters outside the allowed set.
  for (const char* bad : {"", "-a", "a-", ".a", "a.", "a--b", "a..b", "a.git", "a b", "a/b"}) {
    EXPECT_FALSE(valid_segment(bad)) << bad;
  }
  EXPECT_TRUE(is_hf_host("www.HF.co"));
  // The parser cuts the port off before asking, so the helper itself does not accept one.
  EXPECT_FALSE(is_hf_host("huggingface.co:443"));
  EXPECT_FALSE(is_hf_host("cdn.huggingface.co"));
  // The cut falls at whichever mark comes first, here '#', and the later '?' goes with it.
  EXPECT_EQ(strip_url_query_and_fragment("a/b#c?d"), "a/b");
}

}  // namespace
}  // namespace zo::cli
