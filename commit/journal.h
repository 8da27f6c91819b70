// The journal of a commit, in its two formats, encoded and decoded here for the commit,
// the roll-forward, the tests and the fuzzers' seeds alike: format 1 records a step of
// the upgrade, format 2 the restore of a backup.
//
// Format 1: "VUPJ" and the format number (uint32), the entry count (uint32), then per
// entry the staged path and the target path, each as a uint32 length and its bytes;
// last the CRC-64 of everything before it. A journal whose CRC does not match was never
// completely written, so no rename had begun under it.
//
// Format 2: "VUPJ", the format number, the backup directory (a uint32 length and its
// bytes), the rename count, per rename the staged path, the target path and a uint32
// of flags (1: the staged file is a symbolic link), then the removal count and each
// removed path; last the CRC-64, as in format 1.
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
// The size of EncodeJournal(renames), without encoding it: the room its file takes.
std::size_t EncodedJournalSize(const Renames& renames);

// What a restore's commit does: renames (the staged file may be a link), then removals
// of files the upgrade created; and the backup directory the kept files came from.
struct RestoreJournal {
  struct Rename {
    std::string staged;
    std::string target;
    bool link = false;
    bool operator==(const Rename&) const = default;
  };
  std::string backup_dir;
  std::vector<Rename> renames;
  std::vector<std::string> removals;
  bool operator==(const RestoreJournal&) const = default;
};

std::vector<std::uint8_t> EncodeRestoreJournal(const RestoreJournal& journal);
// The size of EncodeRestoreJournal(journal), without encoding it.
std::size_t EncodedRestoreJournalSize(const RestoreJournal& journal);
// False when the bytes are not a whole journal of format 2.
bool DecodeRestoreJournal(ConstBytes in, RestoreJournal* journal);
// True when the bytes are sealed by their checksum and begin as a format-2 journal.
bool IsRestoreJournal(ConstBytes in);

}  // namespace virelo
