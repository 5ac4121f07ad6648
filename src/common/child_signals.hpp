// The signal state a spawned child starts with.
#pragma once

#include <spawn.h>

namespace vantorel {

// Sets `attributes` so that the child starts with no signal blocked and SIGPIPE
// at its default action, whatever this process's threads have set; returns the
// spawn flags that make the two settings apply, for the caller to add its own to.
short reset_child_signals(posix_spawnattr_t& attributes);

}  // namespace vantorel
