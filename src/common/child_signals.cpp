/*
 * Fills spawn attributes with an empty signal mask and a default action for SIGPIPE. The settings
 * apply only when the returned flags are set on the attributes.
 */
#include "common/child_signals.hpp"

#include <signal.h>

namespace vantorel {

short reset_child_signals(posix_spawnattr_t& attributes) {
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &empty_mask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    return POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
}

}  // namespace vantorel
