#pragma once
// The simulated audio system speaks the audio vocabulary unqualified.

#include "hal/audio_codes.h"
#include "hal/audio_types.h"
#include "hal/tap_description.h"
#include "hal/uuid.h"

namespace audio_server {
using namespace hal;  // NOLINT(google-build-using-namespace)
}
