/*
 * Checks when the render callback plays, pads with zeros or stays silent, and what it leaves in
 * the ring and the counters. The Relay class joins a ring, counters, priming state, gate and
 * callback, then feeds numbered samples in and renders them out on the test's own thread, so no
 * result depends on timing. The scenario test runs its steps in order on one Relay, and each step
 * starts from the state the previous one left. The remaining tests call the callback with a shut
 * gate, absent buffers or several buffers, which the render helper does not cover.
 */
#include "relay/render_callback.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using tavrin::OutputGate;
using tavrin::RelayCounters;
using tavrin::RenderCallback;
using tavrin::RenderState;
using tavrin::SPSCRing;

// The ring is fed a running count 1, 2, 3 ... so that every sample played can
// be checked against its position in the input.
class Relay {
 public:
  Relay(std::int64_t ringFrames, std::int64_t prebufferFrames)
      : ring_(SPSCRing::create(ringFrames)), callback_(state_, *ring_, prebufferFrames, counters_, gate_) {
    // Tests start with an open gate, and one that needs silence shuts it itself.
    gate_.open();
  }

  // Numbering carries on from the previous feed, and a count of 0 writes nothing, which the
  // scenario steps rely on.
  void feed(std::int64_t count) {
    std::vector<float> samples;
    for (std::int64_t i = 0; i < count; ++i) samples.push_back(static_cast<float>(++fed_));
    // A partial write would leave fed_ ahead of the ring's contents and shift each later
    // comparison, so it fails at once.
    ASSERT_EQ(ring_->write(samples.data(), count), count);
  }

  struct Call {
    std::vector<float> out;
    bool silence = false;
    // Starts at a value other than 0, so a status of 0 must have come from the callback.
    hal::OSStatus status = -1;
  };
  Call render(std::uint32_t frames) {
    Call call;
    // Fed samples are positive and padding is 0, so a sample the callback did not write shows up
    // as -1.
    call.out.assign(frames, -1.0f);
    // The buffer size is in bytes, and a float takes 4.
    platform::AudioBuffer buffer{1, frames * 4, call.out.data()};
    platform::AudioBufferList list{1, &buffer};
    call.status = callback_(&call.silence, 0, frames, list);
    return call;
  }

  // Checks that a call played `k` samples continuing the input, then zeros.
  void expectPlayed(const Call& call, std::int64_t k, const std::string& where) {
    for (std::size_t i = 0; i < call.out.size(); ++i) {
      // played_ advances only for the first k samples, so the next call is expected to go on from
      // there. After calls that played 512 and 2000, the third must begin with 2513.
      const float want = static_cast<std::int64_t>(i) < k ? static_cast<float>(++played_) : 0.0f;
      ASSERT_EQ(call.out[i], want) << where << " sample " << i;
    }
  }

  SPSCRing& ring() { return *ring_; }
  RelayCounters& counters() { return counters_; }
  RenderState& state() { return state_; }
  OutputGate& gate() { return gate_; }
  RenderCallback& callback() { return callback_; }

 private:
  std::unique_ptr<SPSCRing> ring_;
  RelayCounters counters_;
  RenderState state_;
  OutputGate gate_;
  // Declared after the ring, counters, state and gate because members are built in declaration
  // order and the callback is constructed from them.
  RenderCallback callback_;
  std::int64_t fed_ = 0;
  std::int64_t played_ = 0;
};

// One render call with what happens before it and what must hold after it. The dry figures are
// running totals for the scenario, while played belongs to this call alone.
struct Step {
  std::int64_t feed;  // samples written before the call
  bool endInput;      // set draining before the call
  std::uint32_t frames;
  std::int64_t played;  // samples the call takes from the ring
  bool primedAfter;
  std::int64_t dry;  // totals after the call
  std::int64_t dryFrames;
};

struct Scenario {
  std::string name;
  std::int64_t prebufferFrames;
  std::vector<Step> steps;
};

TEST(RenderCallback, PrimesOnAFullPrebufferAndWaitsForOneAgainAfterAnUnderrun) {
  // In the second scenario 2880 - 512 - 2000 leaves 368 samples, so a call for 512 falls 144
  // short, counts as one dry call and loses its priming. The next 2000 samples are not enough, and
  // 880 more complete the 2880. In the last scenario the short calls lack 128, 28 and 128 frames,
  // which gives totals of 128, 156 and 284. An unprimed call that waits for its prebuffer is
  // silent but not dry.
  const std::vector<Scenario> scenarios{
      {"below the prebuffer stays silent",
       2880,
       {{2000, false, 512, 0, false, 0, 0},
        {0, false, 512, 0, false, 0, 0},
        {879, false, 512, 0, false, 0, 0}}},
      {"prebuffer reached plays, short call underruns and waits for a full prebuffer",
       2880,
       {{2880, false, 512, 512, true, 0, 0},
        {0, false, 2000, 2000, true, 0, 0},
        {0, false, 512, 368, false, 1, 144},
        {2000, false, 512, 0, false, 1, 144},
        {880, false, 512, 512, true, 1, 144}}},
      {"after the end of input a remainder below the prebuffer is played out",
       2880,
       {{500, false, 256, 0, false, 0, 0},
        {0, true, 256, 256, true, 0, 0},
        {0, false, 256, 244, false, 1, 12},
        {0, false, 256, 0, false, 1, 12}}},
      {"end of input with an empty ring does not prime", 2880, {{0, true, 256, 0, false, 0, 0}}},
      {"a prebuffer of 0 primes on every call, so every short call is dry",
       0,
       {{0, false, 128, 0, false, 1, 128},
        {100, false, 128, 100, false, 2, 156},
        {0, false, 128, 0, false, 3, 284}}},
  };
  for (const Scenario& scenario : scenarios) {
    // A new Relay for each scenario starts the totals at 0, and 65536 frames hold more than any
    // scenario feeds.
    Relay relay(65536, scenario.prebufferFrames);
    std::int64_t framesOut = 0;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      const std::string where = scenario.name + ", step " + std::to_string(i);
      relay.feed(step.feed);
      if (step.endInput) relay.counters().startDraining();
      const Relay::Call call = relay.render(step.frames);
      EXPECT_EQ(call.status, 0) << where;
      relay.expectPlayed(call, step.played, where);
      // The flag is raised only when nothing came from the ring; an underrun that played 368 of
      // 512 frames must leave it down.
      EXPECT_EQ(call.silence, step.played == 0) << where;
      framesOut += step.played;
      EXPECT_EQ(relay.counters().framesOut.load(), framesOut) << where;
      EXPECT_EQ(relay.state().primed, step.primedAfter) << where;
      EXPECT_EQ(relay.counters().dry.load(), step.dry) << where;
      EXPECT_EQ(relay.counters().dryFrames.load(), step.dryFrames) << where;
    }
  }
}

// A ring of 1024 can never hold 4096 samples, so even a full ring stays unprimed until draining
// lifts the prebuffer condition.
TEST(RenderCallback, APrebufferBeyondTheRingPlaysOnlyAfterTheEndOfInput) {
  Relay relay(1024, 4096);
  relay.feed(1024);
  EXPECT_EQ(relay.render(256).silence, true);
  EXPECT_EQ(relay.counters().framesOut.load(), 0);
  relay.counters().startDraining();
  // Playback has to begin with sample 1, which shows that the silent call took nothing from the
  // ring.
  relay.expectPlayed(relay.render(256), 256, "after end of input");
}

// Shut, the callback sends silence everywhere, yet the ring drains and the
// counters run as if it played, so the input never backs up.
TEST(RenderCallback, AShutGateSendsSilenceButConsumesAndCountsAsIfItPlayed) {
  Relay relay(1024, 4);
  relay.gate().shut();
  relay.feed(300);
  // Both buffers start at -1, so the zeros expected below must have been written by the callback.
  std::vector<float> first(256, -1.0f);
  std::vector<float> second(256, -1.0f);
  platform::AudioBuffer buffers[]{{1, 1024, first.data()}, {1, 1024, second.data()}};
  platform::AudioBufferList list{2, buffers};
  bool silence = false;
  relay.callback()(&silence, 0, 256, list);
  EXPECT_EQ(first, std::vector<float>(256, 0.0f));
  EXPECT_EQ(second, std::vector<float>(256, 0.0f));
  EXPECT_TRUE(silence);
  EXPECT_EQ(relay.counters().framesOut.load(), 256);
  // Of the 300 samples fed, 256 were consumed in silence, which leaves 44.
  EXPECT_EQ(relay.ring().fill(), 44);

  relay.gate().open();
  // The 44 samples left cover these 32 frames, so samples 257 to 288 play without an underrun.
  const auto call = relay.render(32);
  EXPECT_FALSE(call.silence);
  EXPECT_EQ(call.out.front(), 257.0f) << "the gate opened where the input stood";
  EXPECT_EQ(call.out.back(), 288.0f);
}

TEST(RenderCallback, LeavesTheEnginesSilenceFlagWhenItPlayedSomething) {
  Relay relay(1024, 10);
  // The first call takes 8 of the 10 samples and the second finds only 2, so it comes 6 short and
  // counts as the one dry call.
  relay.feed(10);
  bool silence = false;
  std::vector<float> out(8);
  platform::AudioBuffer buffer{1, 32, out.data()};
  platform::AudioBufferList list{1, &buffer};
  relay.callback()(&silence, 0, 8, list);
  EXPECT_FALSE(silence);
  // An underrun that still played something does not flag silence either.
  relay.callback()(&silence, 0, 8, list);
  EXPECT_FALSE(silence);
  EXPECT_EQ(relay.counters().dry.load(), 1);
}

TEST(RenderCallback, WithoutAnOutputBufferItTouchesNothing) {
  // A prebuffer of 0 primes on any call that gets as far as the ring, so primed staying false
  // shows that the callback returned earlier.
  Relay relay(1024, 0);
  relay.feed(100);
  bool silence = false;
  platform::AudioBuffer nullData{1, 1024, nullptr};
  platform::AudioBufferList withNullData{1, &nullData};
  platform::AudioBufferList noBuffers{0, nullptr};
  // Both lists go through the same Relay, so the checks after the loop cover the two calls
  // together.
  for (platform::AudioBufferList* list : {&withNullData, &noBuffers}) {
    EXPECT_EQ(relay.callback()(&silence, 0, 256, *list), 0);
  }
  EXPECT_FALSE(silence);
  EXPECT_FALSE(relay.state().primed);
  EXPECT_EQ(relay.ring().fill(), 100);
  EXPECT_EQ(relay.counters().framesOut.load(), 0);
  EXPECT_EQ(relay.counters().dry.load(), 0);
  EXPECT_EQ(relay.counters().dryFrames.load(), 0);
}

TEST(RenderCallback, CopiesTheSignalToFurtherBuffersWithinTheirSize) {
  Relay relay(1024, 4);
  relay.feed(4);
  std::vector<float> first(6, -1.0f);
  std::vector<float> same(6, -1.0f);
  std::vector<float> smaller(6, -1.0f);
  // Sizes are in bytes: 24 holds all 6 frames and 12 holds 3. The empty buffer sits before the
  // smaller one, so skipping it must not end the copying.
  platform::AudioBuffer buffers[]{
      {1, 24, first.data()}, {1, 24, same.data()}, {1, 0, nullptr}, {1, 12, smaller.data()}};
  platform::AudioBufferList list{4, buffers};
  bool silence = false;
  relay.callback()(&silence, 0, 6, list);
  const std::vector<float> signal{1, 2, 3, 4, 0, 0};
  EXPECT_EQ(first, signal);
  EXPECT_EQ(same, signal);
  // The last three values keep their -1, which shows that nothing was written past the buffer's
  // stated size.
  EXPECT_EQ(smaller, (std::vector<float>{1, 2, 3, -1, -1, -1}));
}

TEST(RenderCallback, FitsTheEnginesRenderBlock) {
  Relay relay(1024, 2);
  relay.feed(2);
  const platform::RenderBlock block = relay.callback();
  std::vector<float> out(2);
  platform::AudioBuffer buffer{1, 8, out.data()};
  platform::AudioBufferList list{1, &buffer};
  bool silence = false;
  EXPECT_EQ(block(&silence, 0, 2, list), 0);
  EXPECT_EQ(out, (std::vector<float>{1, 2}));
  // The block works on the relay's shared objects, not on copies.
  EXPECT_TRUE(relay.state().primed);
  EXPECT_EQ(relay.counters().framesOut.load(), 2);
}

}  // namespace
