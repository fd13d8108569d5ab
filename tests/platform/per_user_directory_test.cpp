// Where the per-user directories are, and which directory found there is used.
#include "posix/per_user_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scratch_dir.h"

namespace {

using posix::PlaceVariables;

// Each pair of variables goes through the path function and the whole path is compared. Under the
// runtime directory the name stands alone, as in /run/user/7/name; under the temporary one the
// effective uid is appended, so uid 1000 gives /var/tmp/name-1000.
TEST(PerUserDirectory, TheRuntimeDirectoryFirstThenTheTemporaryOne) {
  const std::string uid = std::to_string(::geteuid());
  struct Case {
    PlaceVariables variables;
    std::string path;
  };
  // Empty and relative values count as unset, so the pair of relative paths ends at /tmp. Trailing
  // slashes go before the name is joined, and a lone slash still yields a single leading one.
  const Case cases[] = {
      {{"/run/user/7", "/var/tmp"}, "/run/user/7/name"},
      {{std::nullopt, "/var/tmp"}, "/var/tmp/name-" + uid},
      {{std::nullopt, "/var/tmp//"}, "/var/tmp/name-" + uid},
      {{"", ""}, "/tmp/name-" + uid},
      {{"relative", "also/relative"}, "/tmp/name-" + uid},
      {{std::nullopt, "/"}, "/name-" + uid},
      {{std::nullopt, std::nullopt}, "/tmp/name-" + uid},
  };
  for (const Case& c : cases) EXPECT_EQ(posix::perUserDirectoryPath("name", c.variables), c.path);
}

TEST(PerUserDirectory, OnlyARealDirectoryOfOursIsUsedAndItIsClosedToOthers) {
  testsupport::ScratchDir scratch;
  const std::string base = scratch.path();
  ASSERT_EQ(::mkdir((base + "/open").c_str(), 0777), 0);
  // mkdir filters its mode through the umask; chmod makes the directory really 0777, which the
  // link case compares against.
  ASSERT_EQ(::chmod((base + "/open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((base + "/theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown((base + "/theirs").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink((base + "/open").c_str(), (base + "/link").c_str()), 0);
  std::ofstream(base + "/file") << "x";
  struct Case {
    const char* name;
    bool usable;
    const char* problem;
  };
  // The order matters: "link" points at "open" and expects it still 0777, so it must run before
  // the "open" case, which tightens that directory to 0700. "missing" is created by the call
  // itself.
  const Case cases[] = {
      {"missing", true, ""},
      {"link", false, "is not a directory of this user"},
      {"open", true, ""},
      {"theirs", false, "is not a directory of this user"},
      {"file", false, "is not a directory of this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = base + "/" + c.name;
    std::string problem;
    const posix::UniqueFd fd = posix::openPrivateDirectory(path, &problem);
    EXPECT_EQ(fd.valid(), c.usable) << problem;
    EXPECT_EQ(problem, c.usable ? "" : path + " " + c.problem);
    struct stat info {};
    if (c.usable) {
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0700u);
    }
    if (std::string(c.name) == "link") {
      // Refused without touching what it leads to.
      ASSERT_EQ(::stat((base + "/open").c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0777u);
    }
  }
}

}  // namespace
