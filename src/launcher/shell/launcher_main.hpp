// The launcher's process entry: lock, start-up, window shell, event loop.
#pragma once

namespace vantorel::launcher::shell {

// Gives the process's exit code: 0 after a normal end or a refused second start,
// the code an exit asked for, 101 when the launcher could not start.
int launcher_main(int argc, char** argv);

}  // namespace vantorel::launcher::shell
