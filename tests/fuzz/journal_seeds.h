// The seed inputs of the journal fuzz target, made with the journal codec itself: a flag
// byte (bit 0: the target appends the right checksum; bit 1: entries picked from its
// name table; bits 2 up, as a number N: the installation N % 3, 0 = caught in the commit
// of 1.10 A11 -> 1.12 A3, 1 = of 1.12 A37 -> 1.12 A39, 2 = in the restore of a backup
// in /bk; the run that finds the journal N / 3 % 4, 0 = the upgrade, 1 = the restore,
// 2 and 3 their previews; from 60 on the run goes on past the journal to its end), then the journal: a step's (format 1) or a restore's (format 2).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace virelo::test {

// Each seed by its file name in tests/fuzz/corpus_journal.
std::map<std::string, std::vector<std::uint8_t>> JournalSeeds();

}  // namespace virelo::test
