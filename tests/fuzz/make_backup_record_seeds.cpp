// Writes the backup records fuzz target's seeds into a directory:
// make_backup_record_seeds DIR.
#include <cstdio>
#include <string>

#include "tests/fuzz/backup_record_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: make_backup_record_seeds DIR\n", stderr);
    return 2;
  }
  for (const auto& [name, bytes] : virelo::test::BackupRecordSeeds()) {
    std::string path = std::string(argv[1]) + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() ||
        std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
