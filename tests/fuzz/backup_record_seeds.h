// The seed inputs of the backup records fuzz target, made with the step record codec
// itself: a flag byte (bit 0 clear: a step record; set: a backup's manifest), then the
// file's bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace virelo::test {

// Each seed by its file name in tests/fuzz/corpus_backup_records.
std::map<std::string, std::vector<std::uint8_t>> BackupRecordSeeds();

}  // namespace virelo::test
