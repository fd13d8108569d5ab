#pragma once
// The helper's layers speak the audio vocabulary unqualified; only the seam
// headers (src/platform/) qualify it, so a backend can sit beside an OS's own
// headers of the same names.

#include "hal/audio_codes.h"
#include "hal/audio_types.h"
#include "hal/tap_description.h"
#include "hal/uuid.h"

namespace tavrin {
using namespace hal;  // NOLINT(google-build-using-namespace)
}
