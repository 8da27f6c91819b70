// The backup records fuzz target's seeds.
#include "tests/fuzz/backup_record_seeds.h"

#include "commit/backup_record.h"

namespace virelo::test {
namespace {

std::vector<std::uint8_t> Flagged(std::uint8_t flags, const std::string& text) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  bytes.insert(bytes.begin(), flags);
  return bytes;
}

}  // namespace

std::map<std::string, std::vector<std::uint8_t>> BackupRecordSeeds() {
  using C = RecordedFile::Change;
  // A step of each kind of entry: a file kept with its CRC-64, a second name of it, a
  // kept link, a file removed from a staging name, a created and a replaced-new one.
  StepRecord proof{"1.12 A39",
                   {{C::kRemoved, "data/users.new", 0, 0, 0, 0, 8, false, 0x5D2C0A1B3E4F6071ULL, {}, -1},
                    {C::kReplaced, "msgs/msgbase0.scn", 2049, 17, 96, 1797855498575606887, 64, false,
                     0xF10896EFC03E0514ULL, {}, -1},
                    {C::kReplaced, "msgs/msgbase1.scn", 2049, 18, 96, 1797855498575606888, 64, false,
                     0xF10896EFC03E0514ULL, {}, 1},
                    {C::kReplaced, "data/users.dat", 2049, 19, 4096, 1797855498575606889, 10, true, 0,
                     "users real", -1},
                    {C::kCreated, "data/filebase0.dfx", 2049, 20, 16, 1797855498575606890, 0, false, 0, {}, -1},
                    {C::kReplacedNew, "/bbs/msgs/a b\\c.jlr", 2049, 21, 8, 1, 0, false, 0, {}, -1}},
                   kStepRecordFormProof};
  // The same in the form the tool writes: each kept file with its owner, group, mode and
  // modification time.
  StepRecord metadata = proof;
  metadata.form = kStepRecordFormMetadata;
  for (RecordedFile& f : metadata.files) {
    if ((f.change != C::kReplaced && f.change != C::kRemoved) || f.kept_link) continue;
    f.kept_uid = 1234;
    f.kept_gid = 2345;
    f.kept_mode = 0660;
    f.kept_mtime_ns = f.mtime_ns - 1000;
  }
  StepRecord sizes{"1.12 A3",
                   {{C::kReplaced, "data/users.dat", 2049, 19, 4096, 1797855498575606889, 2048, false, 0, {}, -1},
                    {C::kCreated, "virelo-upgrade.stamp", 2049, 22, 40, 5, 0, false, 0, {}, -1}},
                   kStepRecordFormSizes};
  std::map<std::string, std::vector<std::uint8_t>> seeds;
  seeds["seed-record-3"] = Flagged(0, EncodeStepRecord(metadata));
  seeds["seed-record-2"] = Flagged(0, EncodeStepRecord(proof));
  seeds["seed-record-1"] = Flagged(0, EncodeStepRecord(sizes));
  seeds["seed-manifest"] = Flagged(1, "virelo-upgrade backup\nroot: /bbs\nversion: 1.10 A11\ndevice: 2049\n"
                                      "inode: 131073\n");
  seeds["seed-manifest-restored"] =
      Flagged(1, "virelo-upgrade backup\nroot: /bbs\nversion: 1.12 A37\ndevice: 2049\ninode: 131073\n"
                 "restored: yes\n");
  return seeds;
}

}  // namespace virelo::test
