// Pelvarix: the desktop program. Everything starts in the shell's run().
#include <cstdio>
#include <exception>

#include "app/window/gtk_shell.h"

int main(int argc, char** argv) {
  try {
    return pelvarix::platform::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Pelvarix konnte nicht gestartet werden: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Pelvarix konnte nicht gestartet werden\n");
  }
  return 101;
}
