// Random numbers for names that must not collide with another process's.
#pragma once

#include <cstdint>

namespace tavrin {

// A random unsigned 32-bit number from the system's entropy source.
std::uint32_t randomU32();

} // namespace tavrin
