/*
 * Runs the file functions against a real temporary folder and checks three things after a failure:
 * the error text, the old content and the number of directory entries. The entry count is what
 * reveals a leftover temporary, so each test knows exactly how many names it created.
 * ScopedFileSizeLimit makes a write run out of room without a full disk.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file_size_limit.h"
#include "base/temp_dir.h"

namespace zo::base {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  void TearDown() override {
    // Gives the owner full access again first, since a folder without write permission could not
    // be emptied.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  base::TempDir tmp_{"zo-file-test"};
  fs::path dir_;
};

TEST_F(FileTest, WriteReplacesAndReads) {
  const std::string path = (dir_ / "out.json").string();
  ASSERT_TRUE(write_file_atomic(path, "first").ok());
  // The length is given because a plain literal would end at the zero byte; the content must
  // survive both the write and the read with all 7 bytes.
  ASSERT_TRUE(write_file_atomic(path, std::string("sec\0ond", 7)).ok());
  auto r = read_file(path);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::string("sec\0ond", 7));
  EXPECT_EQ(entries(), 1u);  // no temporary left behind
  ASSERT_TRUE(write_file_atomic(path, "").ok());
  EXPECT_EQ(*read_file(path), "");
}

TEST_F(FileTest, ErrorsAreOsErrorTexts) {
  auto r = read_file((dir_ / "missing").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ENOENT);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  // Parent folders are not created: opening the temporary beside the target already fails.
  auto w = write_file_atomic((dir_ / "no" / "such" / "dir").string(), "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message, "No such file or directory (os error 2)");
}

// OsError results pass up through ZO_TRY into functions that report plain texts.
Result<size_t> size_of(const std::string& path) {
  ZO_TRY(std::string bytes, read_file(path));
  return bytes.size();
}

TEST_F(FileTest, OsErrorsPassUpAsTexts) {
  auto r = size_of((dir_ / "missing").string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST_F(FileTest, FailedRenameLeavesNoTemporaryAndKeepsOldContent) {
  // The final name is a non-empty directory: the temporary is written, then the rename fails.
  fs::create_directories(dir_ / "target" / "inner");
  auto w = write_file_atomic((dir_ / "target").string(), "data");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(w.error().code == EISDIR || w.error().code == ENOTEMPTY) << w.error().message;
  // The one entry is the "target" folder itself.
  EXPECT_EQ(entries(), 1u);
  EXPECT_TRUE(fs::is_directory(dir_ / "target" / "inner"));
}

// Each way a write can fail: the error is the system's, the final name keeps its old content
// and no temporary file stays in the folder.
TEST_F(FileTest, FailedWritesKeepTheOldFileAndLeaveNoTemporary) {
  const std::string path = (dir_ / "out.json").string();
  ASSERT_TRUE(write_file_atomic(path, "old").ok());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file.
  std::ofstream(dir_ / "plain") << "a file where a folder should be";
  struct Case {
    const char* name;
    std::string target;
    rlim_t file_size_limit;  // RLIM_INFINITY: none
    const char* error;
  };
  // The new content is 20 bytes, so with a limit of 4 the first write can store only 4 and the
  // next one fails with EFBIG. That covers a failure after part of the data is already in the
  // temporary. The other two cases fail before a temporary exists.
  const Case cases[] = {
      {"cut short by the file-size limit", path, 4, "File too large (os error 27)"},
      {"a file in the way of the folder", (dir_ / "plain" / "out.json").string(), RLIM_INFINITY,
       "Not a directory (os error 20)"},
      {"a missing folder", (dir_ / "gone" / "out.json").string(), RLIM_INFINITY,
       "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda keeps the limit to this one call: the result is built first, then the old limit
    // returns, so the checks below and any report they write are not cut short.
    auto w = [&] {
      const ScopedFileSizeLimit limit(c.file_size_limit);
      EXPECT_TRUE(limit.ok());
      return write_file_atomic(c.target, "a longer new content");
    }();
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message, c.error);
    EXPECT_EQ(*read_file(path), "old");
    EXPECT_EQ(entries(), 2u);  // out.json and plain
  }
}

TEST(IgnoreSigpipe, SetsIgnoreDisposition) {
  ignore_sigpipe();
  struct sigaction sa {};
  // A null new action only queries the current one. The signal stays ignored for the rest of the
  // test process.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace zo::base
