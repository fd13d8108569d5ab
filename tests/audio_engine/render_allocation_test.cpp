// The render thread allocates nothing once it renders: the render block arms
// the allocation counter on its thread on its first call.
#include <gtest/gtest.h>

#include <string>

#include "audio_engine/render_allocations.h"
#include "engine_fixture.h"

namespace {

using namespace engine_test;  // NOLINT(google-build-using-namespace)

class RenderAllocations : public ::testing::TestWithParam<AllocationCase> {};

TEST_P(RenderAllocations, CountedOnTheRenderThreadFromTheFirstBlockCallOn) {
  const hal::AudioObjectID device = addDevice(48000, 2);
  makeDefault(device);
  expectRenderAllocations(GetParam());
}

INSTANTIATE_TEST_SUITE_P(, RenderAllocations,
                         ::testing::Values(AllocationCase{"Playing", false},
                                           AllocationCase{"ABlockThatAllocates", true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
