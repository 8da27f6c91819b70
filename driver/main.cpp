// virelo-upgrade: upgrades a Virelo BBS installation's data files in place. Run it in
// the installation's root directory, where "virelo.dat" lies.
#include <cstdio>
#include <cstring>

#include "driver/upgrade.h"

namespace {

const char kHelp[] =
    "Usage: virelo-upgrade [--help] [--version]\n"
    "\n"
    "Upgrades the data files of a Virelo BBS installation, in place, from data-file\n"
    "version 1.10 A11, 1.12 A3, 1.12 A19 or 1.12 A37 to 1.12 A39. Run it without\n"
    "arguments in the installation's root directory, where virelo.dat lies, after\n"
    "backing the installation up.\n"
    "\n"
    "Exit codes:\n"
    "  0  the data files are at version 1.12 A39 (upgraded now or already)\n"
    "  1  virelo.dat is missing or cannot be read, or is too short to be a\n"
    "     configuration file\n"
    "  2  the data files were not upgraded: a directory they need is missing, a step\n"
    "     failed, the version is not one this tool converts, or another upgrade is\n"
    "     running\n";

}  // namespace

int main(int argc, char** argv) {
  // Other arguments are ignored.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::puts("virelo-upgrade 1.12 A39");
      return 0;
    }
  }
  return virelo::RunUpgrade(stdout);
}
