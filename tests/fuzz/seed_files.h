// Writing a fuzz target's seeds, made by the codecs, into the directory a seed maker is
// given: `program DIR`, one file a seed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace virelo::test {

// 0 when every seed is written, 1 when one cannot be, 2 for a wrong command line.
inline int WriteSeedFiles(int argc, char** argv, const char* program,
                          const std::map<std::string, std::vector<std::uint8_t>>& seeds) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", program);
    return 2;
  }
  for (const auto& [name, bytes] : seeds) {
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

}  // namespace virelo::test
