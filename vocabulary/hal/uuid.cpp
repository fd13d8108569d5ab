#include "hal/uuid.h"

#include <uuid/uuid.h>

#include <cstring>

namespace hal {

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // libuuid reads a C string; anything but the 36 characters is refused first.
  if (text.size() != 36) return std::nullopt;
  char buffer[37];
  std::memcpy(buffer, text.data(), 36);
  buffer[36] = '\0';
  Uuid result;
  if (uuid_parse(buffer, result.bytes.data()) != 0) return std::nullopt;
  return result;
}

Uuid Uuid::random() {
  Uuid result;
  uuid_generate_random(result.bytes.data());
  return result;
}

std::string Uuid::text() const {
  char buffer[37];
  uuid_unparse_upper(bytes.data(), buffer);
  return std::string(buffer, 36);
}

}  // namespace hal
