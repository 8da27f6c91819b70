// virelo-sample: writes a sample installation into a directory, for trying the upgrade.
//   virelo-sample DIR [--version V] [--seed N] [--users N] [--msg-bases N]
//                     [--file-bases N] [--files N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/sample_installation.h"

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs("usage: virelo-sample DIR [--version V] [--seed N] [--users N] "
               "[--msg-bases N] [--file-bases N] [--files N]\n", stderr);
    return 2;
  }
  virelo::sample::Options o;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--version") o.version = value;
    else if (flag == "--seed") o.seed = std::strtoull(value, nullptr, 10);
    else if (flag == "--users") o.users = std::atoi(value);
    else if (flag == "--msg-bases") o.msg_bases = std::atoi(value);
    else if (flag == "--file-bases") o.file_bases = std::atoi(value);
    else if (flag == "--files") o.files_per_base = std::atoi(value);
    else {
      std::fprintf(stderr, "virelo-sample: unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (virelo::Outcome f = virelo::sample::WriteInstallation(argv[1], o)) {
    std::fprintf(stderr, "virelo-sample: %s\n", f->Text().c_str());
    return 1;
  }
  return 0;
}
