#pragma once
// UUIDs: parsing of the 8-4-4-4-12 hexadecimal form (either letter case) and
// the canonical upper-case text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hal {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  static std::optional<Uuid> parse(std::string_view text);
  static Uuid random();
  std::string text() const;  // canonical: upper case, hyphenated

  bool operator==(const Uuid&) const = default;
};

}  // namespace hal
