// The server backend's engine against a private audio system: what it plays on
// the default output device, its render thread, and how it follows the
// default output device.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

#include "engine_fixture.h"

namespace {

using namespace engine_test;  // NOLINT(google-build-using-namespace)
using hal::AudioObjectID;

// Polls (without running the main queue) until done() or 10 s.
bool waitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Asks once more, so a condition that comes true just as the time runs out still counts. The
  // predicate is therefore called again after it has answered true, and one that keeps state must
  // allow for that.
  return done();
}

void expectTone(const Recording& recording, const std::string& where) {
  // Without this a recording of no channels would skip the loop and pass. A failed ASSERT leaves
  // this helper, not the test that called it.
  ASSERT_GT(recording.channels(), 0U) << where;
  for (std::uint32_t c = 0; c < recording.channels(); ++c) {
    const auto tone = readTone(recording.channel(c), recording.rate(), 1000);
    EXPECT_GT(tone.purity, 0.99) << where << ", channel " << c;
    EXPECT_NEAR(tone.amplitude, 0.5, 0.01) << where << ", channel " << c;
  }
}

TEST(ServerAudioEngine, TakesSourcesAtRatesItCanMixAndWillNotStartWithout) {
  auto engine = platform::AudioEngine::create();
  // Nothing has been prepared or started yet, so there is no device format to report and both
  // fields are zero.
  EXPECT_EQ(engine->outputFormat().sampleRate, 0);
  EXPECT_EQ(engine->outputFormat().channels, 0U);
  platform::EngineError error;
  EXPECT_FALSE(engine->start(&error));
  EXPECT_FALSE(error.description.empty());
  EXPECT_FALSE(engine->isRunning());

  auto sine = std::make_shared<Sine>();
  for (const double rate : {0.0, -24000.0, std::nan(""), HUGE_VAL}) {
    EXPECT_FALSE(engine->setSource(rate, sineSource(sine))) << rate;
  }
  EXPECT_TRUE(engine->setSource(22050.5, sineSource(sine)));
  EXPECT_TRUE(engine->setSource(24000, sineSource(sine)));
  engine->stop();  // never started: nothing to do
}

struct DeviceCase {
  double rate;
  std::uint32_t channels;
};

void PrintTo(const DeviceCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " channels"; }

class EnginePlays : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(EnginePlays, ASourceToneReachesEveryChannelOfTheDefaultOutputAtItsRate) {
  const DeviceCase c = GetParam();
  const AudioObjectID device = addDevice(c.rate, c.channels);
  makeDefault(device);
  // A stream left from an earlier test belongs to this same process, and would confuse the check
  // at the end that stop ended this one.
  ASSERT_TRUE(waitFor([] { return !ownProcessPlays(); })) << "an earlier stream still plays";

  auto sine = std::make_shared<Sine>();
  auto engine = platform::AudioEngine::create();
  ASSERT_TRUE(engine->setSource(24000, sineSource(sine)));
  // Binds the engine to the default output before it starts, which is why the device's format can
  // be read here without a running stream.
  engine->prepare();
  EXPECT_EQ(engine->outputFormat().sampleRate, c.rate);
  EXPECT_EQ(engine->outputFormat().channels, c.channels);

  // Set up before the engine starts and waited for before it stops, so that the tone is playing
  // while the recorder takes it in.
  Recording recording(device, 80);
  platform::EngineError error;
  ASSERT_TRUE(engine->start(&error)) << error.description << " " << error.code;
  EXPECT_TRUE(engine->isRunning());
  EXPECT_NE(ownProcessObject(), 0U) << "start returns once the stream is granted";
  recording.wait();

  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  // Read after stop has returned. A render thread still at work would call the block several times
  // in the 100 ms that follow, so an unchanged count shows that stop waits for the last call.
  const auto callsAtStop = sine->calls.load();
  EXPECT_GT(callsAtStop, 0U);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(sine->calls.load(), callsAtStop) << "the render block ran after stop";
  EXPECT_EQ(engine->outputFormat().sampleRate, c.rate) << "the last format outlives stop";

  expectTone(recording, std::to_string(c.rate) + " Hz");
  // Polled, since the server's view of the process may lag behind the return of stop.
  EXPECT_TRUE(waitFor([] { return !ownProcessPlays(); })) << "stop ends the stream";
}

INSTANTIATE_TEST_SUITE_P(, EnginePlays,
                         ::testing::Values(DeviceCase{48000, 2}, DeviceCase{44100, 2}, DeviceCase{96000, 1},
                                           DeviceCase{32000, 4}));

TEST(ServerAudioEngine, RenderThreadBlocksEverySignalAndTheCallerKeepsItsMask) {
  makeDefault(addDevice(48000, 2));
  struct Seen {
    std::atomic<bool> done{false};
    sigset_t mask{};
  };
  auto seen = std::make_shared<Seen>();
  auto engine = platform::AudioEngine::create();
  ASSERT_TRUE(engine->setSource(
      24000, [seen](bool* isSilence, std::uint64_t, std::uint32_t frames, platform::AudioBufferList& output) {
        std::fill_n(static_cast<float*>(output.buffers[0].data), frames, 0.0F);
        *isSilence = true;
        // The mask is a plain field written on the render thread. Storing `done` after it
        // publishes it: the test reads the mask once it has seen the flag, and later calls leave
        // the field untouched.
        if (!seen->done) {
          // With a null set, pthread_sigmask changes nothing and just reports the calling thread's
          // mask, here that of the render thread.
          pthread_sigmask(SIG_BLOCK, nullptr, &seen->mask);
          seen->done = true;
        }
        return hal::OSStatus{0};
      }));

  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  platform::EngineError error;
  ASSERT_TRUE(engine->start(&error)) << error.description;
  // A new thread inherits its creator's mask, so start may block signals around the creation.
  // Comparing before and after shows that it puts the caller's mask back.
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  ASSERT_TRUE(waitFor([&] { return seen->done.load(); }));
  engine->stop();

  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    // The numbers between 31 and SIGRTMIN belong to the C library's threading code, which keeps
    // them out of the masks programs set; with glibc these are 32 and 33.
    if (signo == SIGKILL || signo == SIGSTOP || (signo > 31 && signo < SIGRTMIN)) continue;  // unblockable
    EXPECT_EQ(sigismember(&seen->mask, signo), 1) << "render thread takes signal " << signo;
    EXPECT_EQ(sigismember(&after, signo), sigismember(&before, signo)) << "caller's mask changed: " << signo;
  }
}

// What a change of the output does to a running engine; answers the device
// the system plays on afterwards.
struct ChangeCase {
  const char* name;
  std::function<AudioObjectID(AudioObjectID playing, AudioObjectID other)> change;
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class EngineFollowsTheOutput : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(EngineFollowsTheOutput, AChangeStopsTheEngineCallsTheHandlerOnceAndARestartPlaysOnTheNewDefault) {
  const AudioObjectID playing = addDevice(48000, 2);
  const AudioObjectID other = addDevice(44100, 2);
  makeDefault(playing);

  auto sine = std::make_shared<Sine>();
  auto engine = platform::AudioEngine::create();
  ASSERT_TRUE(engine->setSource(24000, sineSource(sine)));
  // Plain variables suffice: the handler runs on the main queue, which this test drives from its
  // own thread in runMainQueueUntil. The starting values are the wrong answers, so a handler that
  // did not set them would fail the checks.
  int handled = 0;
  bool runningInHandler = true;
  double rateInHandler = 0;
  std::thread::id handlerThread;
  engine->setConfigurationChangeHandler([&] {
    ++handled;
    runningInHandler = engine->isRunning();
    rateInHandler = engine->outputFormat().sampleRate;
    handlerThread = std::this_thread::get_id();
  });
  engine->prepare();
  platform::EngineError error;
  ASSERT_TRUE(engine->start(&error)) << error.description;
  // Five render calls show that the stream is really running, so the change hits a playing engine
  // and not one still starting.
  ASSERT_TRUE(waitFor([&] { return sine->calls >= 5; }));

  const AudioObjectID next = GetParam().change(playing, other);
  // waitFor would not do here: it does not run the main queue, and the handler would not be
  // called.
  ASSERT_TRUE(runMainQueueUntil([&] { return handled > 0; })) << "no configuration change";
  EXPECT_FALSE(runningInHandler) << "the engine stops before the handler runs";
  EXPECT_EQ(rateInHandler, deviceRate(next)) << "the handler sees the device played on now";
  EXPECT_EQ(handlerThread, std::this_thread::get_id()) << "the handler runs on the main queue";
  EXPECT_FALSE(engine->isRunning());
  // The predicate stays false, so this runs the queue for the full 0.3 s and gives a second,
  // unwanted call the time to arrive.
  runMainQueueUntil([] { return false; }, 0.3);
  EXPECT_EQ(handled, 1) << "one change, one call";

  // The engine stays stopped after a change; starting it again is up to its owner. Preparing first
  // binds it to the new default, whose rate can be checked before anything plays.
  engine->prepare();
  EXPECT_EQ(engine->outputFormat().sampleRate, deviceRate(next));
  Recording recording(next, 60);
  ASSERT_TRUE(engine->start(&error)) << error.description;
  recording.wait();
  engine->stop();
  expectTone(recording, "after the restart");
}

// The cases differ in which device plays next. A moved default goes to the other device at 44100
// Hz, a new rate keeps the same device, and after a removal the system picks, so the new default
// is asked for once the device is gone.
INSTANTIATE_TEST_SUITE_P(
    , EngineFollowsTheOutput,
    ::testing::Values(ChangeCase{"DefaultOutputMoves",
                                 [](AudioObjectID, AudioObjectID other) {
                                   makeDefault(other);
                                   return other;
                                 }},
                      ChangeCase{
                          "RateChanges",
                          [](AudioObjectID playing, AudioObjectID) {
                            testServer().ctl({"set-rate", "--id", std::to_string(playing), "--rate", "44100"});
                            return playing;
                          }},
                      ChangeCase{"DeviceIsRemoved",
                                 [](AudioObjectID playing, AudioObjectID) {
                                   testServer().ctl({"remove-device", "--id", std::to_string(playing)});
                                   return defaultOutput();
                                 }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ServerAudioEngine, ADeviceRemovedUnderThePlayerDoesNotHangStop) {
  const AudioObjectID playing = addDevice(48000, 2);
  makeDefault(playing);
  auto sine = std::make_shared<Sine>();
  auto engine = platform::AudioEngine::create();
  ASSERT_TRUE(engine->setSource(24000, sineSource(sine)));
  int handled = 0;
  engine->setConfigurationChangeHandler([&] { ++handled; });
  platform::EngineError error;
  ASSERT_TRUE(engine->start(&error)) << error.description;
  // The render thread must have got going, or the removal would not catch it waiting for its next
  // period.
  ASSERT_TRUE(waitFor([&] { return sine->calls >= 5; }));

  testServer().ctl({"remove-device", "--id", std::to_string(playing)});
  // The device asks for nothing more: the render thread waits on the server.
  std::uint64_t last = 0;
  // Calls count as ended when two readings about 50 ms apart agree. `last` starts at 0 while at
  // least 5 calls have been made, so the first reading cannot pass. waitFor asks again after a
  // true answer, so the count has to hold over a second gap as well.
  ASSERT_TRUE(waitFor([&] {
    const auto now = sine->calls.load();
    const bool still = now == last;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return still;
  }));
  // The main queue has not run since the removal, so no handler has stopped the engine yet: this
  // call itself has to get the render thread out of its wait.
  engine->stop();
  EXPECT_FALSE(engine->isRunning());
  // The removal is still reported: the device the engine was bound to died.
  EXPECT_TRUE(runMainQueueUntil([&] { return handled > 0; }));
}

TEST(ServerAudioEngine, ListensToEachDeviceOnceHoweverOftenItRestarts) {
  const AudioObjectID first = addDevice(48000, 2);
  const AudioObjectID second = addDevice(48000, 2);
  makeDefault(first);
  // The server's total, which may include listeners left by other engines; the checks therefore
  // count from `before`.
  const auto listeners = [] { return testServer().state()["listeners"].get<int>(); };
  const int before = listeners();

  auto engine = platform::AudioEngine::create();
  ASSERT_TRUE(engine->setSource(24000, sineSource(std::make_shared<Sine>())));
  platform::EngineError error;
  // The first use stops an engine that was not started, which does nothing. Preparing on each
  // round is what would add listeners again if the engine did not remember the devices it already
  // listens to.
  const auto restart = [&] {
    engine->stop();
    engine->prepare();
    ASSERT_TRUE(engine->start(&error)) << error.description;
  };
  restart();
  EXPECT_EQ(listeners(), before + 4) << "the default output, and the device's rate, layout and life";
  for (int i = 0; i < 3; ++i) restart();
  EXPECT_EQ(listeners(), before + 4);
  makeDefault(second);
  restart();
  // The second device adds its own three, for rate, layout and life, while the one on the default
  // output is shared: 4 + 3 = 7. The first device's listeners stay, so going back to it below adds
  // none.
  EXPECT_EQ(listeners(), before + 7);
  makeDefault(first);
  restart();
  EXPECT_EQ(listeners(), before + 7);
  engine->stop();
}

}  // namespace
