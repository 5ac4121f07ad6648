/*
 * Hands the process's arguments to the launcher's entry and returns its exit code unchanged.
 */
#include "launcher/shell/launcher_main.hpp"

int main(int argc, char** argv) { return vantorel::launcher::shell::launcher_main(argc, argv); }
