#include "random.hpp"

// macOS's sys/random.h uses the availability macros of unistd.h without
// including it, so unistd.h comes first, in a block of its own.
#include <unistd.h>

#include <sys/random.h>

#include <random>

namespace tavrin {

std::uint32_t randomU32()
{
    std::uint32_t value = 0;
    if (::getentropy(&value, sizeof value) != 0) {
        // getentropy() fails only on a broken system; fall back to the
        // library's device so a name can still be drawn.
        std::random_device device;
        value = device();
    }
    return value;
}

} // namespace tavrin
