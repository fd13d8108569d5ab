// Without XDG_RUNTIME_DIR the per-user directories fall back to the shared
// temporary directory, where another local user can make them first. Such a
// directory is never used: every run that needs it fails with a line that
// names it, and none goes on unlocked. The temporary directory here is the
// test's own (TMPDIR), "another user" is nobody.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/audio_state.h"
#include "support/helper_runs.h"
#include "support/identities.h"
#include "support/processes_mentioning.h"
#include "support/run_process.h"
#include "support/scratch_dir.h"
#include "support/server_fixture.h"

namespace {

using nlohmann::json;
using testsupport::ProcessResult;
using testsupport::RunOptions;

constexpr uid_t kNobody = 65534;

struct Squat {
  const char* name;
  const char* directory;  // the per-user directory taken, before "-<uid>"
  bool link;              // a link to a directory of ours instead of another's directory
  bool namedSocket;       // the server is named by TAVRIN_AUDIO_SERVER_SOCKET
  std::vector<std::vector<std::string>> failing;
  std::vector<std::vector<std::string>> working;
};

class SquattedFallback : public ::testing::TestWithParam<Squat> {
 protected:
  void TearDown() override { testsupport::stopProcessesMentioning(tmp_.path()); }

  ProcessResult helper(const std::vector<std::string>& args) const {
    RunOptions options;
    options.env = {{"XDG_RUNTIME_DIR", std::nullopt}, {"TMPDIR", tmp_.path()}};
    if (GetParam().namedSocket) {
      options.env["TAVRIN_AUDIO_SERVER_SOCKET"] = sim_.socketPath();
    } else {
      options.env["TAVRIN_AUDIO_SERVER_SOCKET"] = std::nullopt;
    }
    options.timeoutSeconds = 30;
    return testsupport::runProcess(TAVRIN_HELPER_BIN, args, options);
  }

  testsupport::ScratchDir tmp_;
  testsupport::TestServer sim_;
};

TEST_P(SquattedFallback, EveryRunThatNeedsItFailsNamingItAndChangesNothing) {
  const Squat& squat = GetParam();
  const std::string taken = tmp_.path() + "/" + squat.directory + "-" + std::to_string(::geteuid());
  if (squat.link) {
    const std::string ours = tmp_.path() + "/ours";
    ASSERT_EQ(::mkdir(ours.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(ours.c_str(), taken.c_str()), 0);
  } else {
    ASSERT_EQ(::mkdir(taken.c_str(), 0777), 0);
    ASSERT_EQ(::chown(taken.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(taken.c_str(), 0777), 0);
  }

  for (const auto& args : squat.failing) {
    SCOPED_TRACE(args.front());
    const ProcessResult result = helper(args);
    ASSERT_EQ(result.termSignal, 0);
    const json error = testsupport::expectError(result, 4);
    EXPECT_EQ(error.value("code", ""), "internal") << error;
    EXPECT_NE(error.value("message", "").find(taken + " is not a directory of this user"), std::string::npos)
        << error;
  }
  for (const auto& args : squat.working) {
    SCOPED_TRACE(args.front());
    testsupport::expectOk(helper(args));
  }
  // Nothing of ours went in, and nothing was made without its lock.
  EXPECT_TRUE(std::filesystem::is_empty(taken));
  const json state = sim_.state();
  EXPECT_TRUE(testsupport::devicesIn(state, testsupport::kSystemUID).empty());
  EXPECT_TRUE(testsupport::tapsIn(state, testsupport::kSystemTap).empty());
  EXPECT_TRUE(testsupport::processesMentioning(taken).empty()) << "a server was started there";
}

INSTANTIATE_TEST_SUITE_P(
    Directories, SquattedFallback,
    ::testing::Values(
        Squat{"ServerDirectory", "tavrin-audio-server", false, false,
              {{"status"}, {"list-devices"}, {"start-system"}, {"watch", "--seconds", "1"}},
              {}},
        Squat{"LockDirectory", "tavrin-audio-helper", false, true,
              {{"start-system"}, {"stop"}},
              {{"status"}, {"list-devices"}}},
        Squat{"LockDirectoryALink", "tavrin-audio-helper", true, true, {{"start-system"}, {"stop"}}, {{"status"}}}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
