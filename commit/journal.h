// The journal of a step's commit: its one format, encoded and decoded here for the
// commit, the roll-forward, the tests and the fuzzers' seeds alike.
//
// Layout: "VUPJ" and a format number (uint32), the entry count (uint32), then per entry
// the staged path and the target path, each as a uint32 length and its bytes; last the
// CRC-64 of everything before it. A journal whose CRC does not match was never
// completely written, so no rename had begun under it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"

namespace virelo {

// Each rename a commit makes: the staged file, and the target it takes the name of.
using Renames = std::vector<std::pair<std::string, std::string>>;

// The journal's bytes before its checksum.
std::vector<std::uint8_t> EncodeJournalBody(const Renames& renames);
// Appends the checksum of everything in `bytes`.
void SealJournal(std::vector<std::uint8_t>* bytes);
// The whole journal: body and checksum.
std::vector<std::uint8_t> EncodeJournal(const Renames& renames);
// False when the bytes are not a whole journal of this format.
bool DecodeJournal(ConstBytes in, Renames* renames);

}  // namespace virelo
