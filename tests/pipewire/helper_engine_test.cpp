// The helper's own audio engine on the PipeWire engine: its stream is a node of
// this process on the default sink, heard there, and when the default sink
// changes with the desktop's tools the engine hears of it and plays on. Its
// render thread takes PipeWire's cycles from a shared block and allocates nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "audio_engine/engine_fixture.h"
#include "audio_engine/render_allocations.h"
#include "pipewire/pipewire_environment.h"
#include "support/pipewire_tools.h"

namespace pwtest {
namespace {

using testsupport::Json;

bool ownStreamRuns(const testsupport::PrivatePipeWire& pw) {
  for (const Json& node : testsupport::dumpGraph(pw).nodes({"Stream/Output/Audio"})) {
    if (testsupport::nodeProp(node, "application.process.id") == std::to_string(::getpid())) {
      return node["info"].value("state", "") == "running";
    }
  }
  return false;
}

void expectTone(const testsupport::Recording& recording, const std::string& where) {
  const auto tone = testsupport::analyseTone(recording);
  EXPECT_NEAR(tone.frequency, 1000, 20) << where;
  EXPECT_NEAR(tone.rms, 0.354, 0.05) << where;  // the sine's half scale
}

TEST_F(PipeWireEngineTest, TheHelpersEnginePlaysAsItsProcessAndFollowsTheDefaultSink) {
  // The helper's platform reaches this server (before its first call).
  ::setenv("TAVRIN_AUDIO_SERVER_SOCKET", server->socketPath().c_str(), 1);
  auto engine = platform::AudioEngine::create();
  ASSERT_TRUE(engine->setSource(24000, engine_test::sineSource(std::make_shared<engine_test::Sine>())));
  int changes = 0;
  engine->setConfigurationChangeHandler([&] { ++changes; });
  platform::EngineError error;
  ASSERT_TRUE(engine->start(&error)) << error.description;

  ASSERT_TRUE(eventually([&] { return ownStreamRuns(*pw); }, 10)) << "no running stream node of this process";
  expectTone(testsupport::recordSink(*pw, "speakers", 1.0), "on the speakers");
  Json entry;
  EXPECT_TRUE(eventually([&] {
    for (const Json& p : ok({"list-processes"})) {
      if (p.value("pid", -1) == ::getpid()) entry = p;
    }
    return entry.value("isRunningOutput", false);
  })) << entry;

  const auto headphones = testsupport::dumpGraph(*pw).node("headphones")["id"].get<std::uint32_t>();
  ASSERT_EQ(pw->tool("wpctl", {"set-default", std::to_string(headphones)}).exitCode, 0);
  ASSERT_TRUE(engine_test::runMainQueueUntil([&] { return changes > 0; })) << "the engine did not hear of it";
  // As the relay does on a change: start again, on the device that is the default now.
  ASSERT_TRUE(engine->start(&error)) << error.description;
  EXPECT_EQ(engine->outputFormat().sampleRate, 48000);
  ASSERT_TRUE(eventually([&] { return ownStreamRuns(*pw); }, 10));
  expectTone(testsupport::recordSink(*pw, "headphones", 1.0), "on the headphones");
  EXPECT_LT(testsupport::analyseTone(testsupport::recordSink(*pw, "speakers", 0.5)).rms, 0.01)
      << "nothing left on the speakers";

  engine->stop();
  EXPECT_TRUE(eventually([&] {
    for (const Json& node : testsupport::dumpGraph(*pw).nodes({"Stream/Output/Audio"})) {
      if (testsupport::nodeProp(node, "application.process.id") == std::to_string(::getpid())) return false;
    }
    return true;
  })) << "the stream's node stayed";
}

class SharedRenderAllocations : public PipeWireEngineTest,
                                public ::testing::WithParamInterface<engine_test::AllocationCase> {};

TEST_P(SharedRenderAllocations, NoneOnTheRenderThreadOfAPlayerOnASharedBlock) {
  ::setenv("TAVRIN_AUDIO_SERVER_SOCKET", server->socketPath().c_str(), 1);
  {
    hal::OSStatus status = 0;
    const auto stream = platform::ServerStream::open(audio_server::StreamKind::play, 0, &status);
    ASSERT_TRUE(stream) << status;
    EXPECT_TRUE(stream->shared()) << "a player's requests came over the socket";
  }
  // About 47 graph cycles a second at the graph's own quantum.
  engine_test::expectRenderAllocations(GetParam(), 40);
}

INSTANTIATE_TEST_SUITE_P(, SharedRenderAllocations,
                         ::testing::Values(engine_test::AllocationCase{"Playing", false},
                                           engine_test::AllocationCase{"ABlockThatAllocates", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pwtest
