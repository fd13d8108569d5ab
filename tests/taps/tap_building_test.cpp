/*
 * Calls the description, mute word and UUID functions directly, with no audio server behind them.
 * Descriptions are compared as dumped text, so the key set and the written form of each value both
 * count. A refused UUID has to arrive as a HelperError carrying the input as it was given.
 */
#include "taps/tap_building.h"

#include <gtest/gtest.h>

#include "app/helper_error.h"

namespace {

using tavrin::Json;

TEST(AggregateDescription, HasExactlyTheDocumentedKeysWithIntegerFlags) {
  const Json plain = tavrin::aggregateDescription("Name", "a/uid", false, "tap-uid", false);
  EXPECT_EQ(plain.dump(),
            R"({"name":"Name","private":0,"taps":[{"drift":0,"uid":"tap-uid"}],"uid":"a/uid"})");

  // With both flags true, private becomes 1 and tapautostart appears. With both false the key is
  // absent rather than 0.
  const Json autostart = tavrin::aggregateDescription("Name", "a/uid", true, "tap-uid", true);
  EXPECT_EQ(
      autostart.dump(),
      R"({"name":"Name","private":1,"tapautostart":1,"taps":[{"drift":0,"uid":"tap-uid"}],"uid":"a/uid"})");
}

TEST(MuteBehavior, MatchesTheWordsExactly) {
  using hal::TapMuteBehavior;
  const std::vector<std::pair<std::string, TapMuteBehavior>> cases{
      {"unmuted", TapMuteBehavior::unmuted},
      {"muted", TapMuteBehavior::muted},
      {"muted-when-tapped", TapMuteBehavior::mutedWhenTapped},
      {"Muted", TapMuteBehavior::unmuted},
      {"muted ", TapMuteBehavior::unmuted},
      {"MUTED-WHEN-TAPPED", TapMuteBehavior::unmuted},
      {"", TapMuteBehavior::unmuted},
  };
  for (const auto& [word, expected] : cases) EXPECT_EQ(tavrin::muteBehavior(word), expected) << word;
}

TEST(TapUUID, ParsesEitherCaseAndRejectsWithTheTextUnchanged) {
  tavrin::Options options;
  options.tapUUID = "6f1c3e2a-9b4d-4e7a-8c1f-56a0d2b7e913";
  EXPECT_EQ(tavrin::tapUUID(options).text(), "6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913");

  // The third input is 37 characters long because of its leading space, and the fourth has 32
  // because its hyphens are gone.
  for (const char* bad :
       {"", "xyz", " 6F1C3E2A-9B4D-4E7A-8C1F-56A0D2B7E913", "6F1C3E2A9B4D4E7A8C1F56A0D2B7E913"}) {
    options.tapUUID = bad;
    try {
      tavrin::tapUUID(options);
      // Records the failure without leaving the loop, so the remaining inputs still run.
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const tavrin::HelperError& error) {
      EXPECT_EQ(error.kind(), tavrin::HelperError::Kind::badUUID);
      EXPECT_EQ(error.text(), bad);
    }
  }
}

}  // namespace
