#pragma once
// 32-bit floats as the host expects to read them: 0.3f is written 0.3, not
// the 0.30000001192092896 its exact double value would print as.

#include <charconv>
#include <system_error>

#include "app/json.h"

namespace tavrin {

inline Json floatJson(float value) {
  char text[32];
  const auto written = std::to_chars(text, text + sizeof(text), value);
  double shortest = static_cast<double>(value);
  if (written.ec == std::errc{}) std::from_chars(text, written.ptr, shortest);
  return shortest;
}

}  // namespace tavrin
