#pragma once
// The fields of a "default_output_changed" line, read afresh.

#include "app/json.h"

namespace tavrin {

// "deviceID" (0 when unreadable), and "uid" and "name" when readable.
Json defaultOutputFields();

// The "default_output_changed" event of guard and relay.
Json defaultOutputChangedEvent();

}  // namespace tavrin
