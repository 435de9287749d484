// Uuid: the 16-byte connection identifier stamped on a decoded request. It never travels
// on the wire; logs print it in the canonical 36-character lower-case form.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/gofmt.hpp"

namespace pillarwell::socketmsg {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower-case hexadecimal.
  std::string String() const;
  bool IsZero() const;
  // Turns 16 random bytes into a version-4, variant-1 identifier.
  static Uuid FromRandomBytes(std::array<uint8_t, 16> random);

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

base::gofmt::Arg GoArg(const Uuid& id);

}  // namespace pillarwell::socketmsg
