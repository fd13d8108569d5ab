// The ctl verb table as people read it: each verb's help line names every flag
// the command line accepts for it, and both help texts list every verb.
#include <gtest/gtest.h>

#include <string>

#include "server/model/ctl_verbs.h"
#include "support/run_process.h"

namespace {

TEST(CtlHelp, EachVerbsHelpLineNamesEveryFlagItTakes) {
  for (const auto& verb : audio_server::ctlVerbs()) {
    const std::string help = std::string(verb.help) + " ";
    for (const auto& flag : verb.flags) {
      const std::string written = std::string("--") + flag.name;
      bool named = false;
      // A whole word: --mute is not named by --mute-settable.
      for (auto at = help.find(written); at != std::string::npos && !named; at = help.find(written, at + 1)) {
        const char next = help[at + written.size()];
        named = next != '-' && (next < 'a' || next > 'z');
      }
      EXPECT_TRUE(named) << verb.name << " takes " << written << " but its help line is: " << verb.help;
    }
  }
}

TEST(CtlHelp, BothHelpTextsListEveryVerbWithItsFlags) {
  const auto top = testsupport::runProcess(TAVRIN_SERVER_BIN, {"--help"});
  const auto ctl = testsupport::runProcess(TAVRIN_SERVER_BIN, {"ctl", "--help"});
  for (const auto* run : {&top, &ctl}) {
    EXPECT_EQ(run->exitCode, 0);
    EXPECT_EQ(run->err, "");
    for (const auto& verb : audio_server::ctlVerbs()) {
      std::string line = std::string("\n  ") + verb.name;
      if (*verb.help != '\0') line += std::string(" ") + verb.help;
      EXPECT_NE(run->out.find(line + "\n"), std::string::npos) << verb.name << " missing from:\n" << run->out;
    }
  }
}

}  // namespace
