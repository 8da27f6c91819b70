// The seed inputs of the journal fuzz target, made with the journal codec itself: a flag
// byte (bit 0: the target appends the right checksum; bit 1: entries picked from its
// name table; bits 2 up: the installation, 0 = caught in the commit of 1.10 A11 ->
// 1.12 A3, 1 = of 1.12 A37 -> 1.12 A39), then the journal: a step's (format 1) or a
// restore's (format 2).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace virelo::test {

// Each seed by its file name in tests/fuzz/corpus_journal.
std::map<std::string, std::vector<std::uint8_t>> JournalSeeds();

}  // namespace virelo::test
