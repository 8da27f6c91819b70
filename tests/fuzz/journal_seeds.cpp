// The journal fuzz target's seeds.
#include "tests/fuzz/journal_seeds.h"

#include "commit/file_names.h"
#include "commit/journal.h"

namespace virelo::test {
namespace {

// The renames of two real steps, as their commits journal them.
const Renames kRealSteps[] = {
    {{"msgs/msgbase0.jlr.upgrading", "msgs/msgbase0.jlr"},
     {"data/newgroups.temp", "data/groups_g.dat"},
     {"data/newgroups2.temp", "data/groups_f.dat"},
     {"data/filebase0.dfx.upgrading", "data/filebase0.dfx"},
     {"data/filebase1.dfx.upgrading", "data/filebase1.dfx"},
     {"virelo.dat.upgrading", "virelo.dat"}},
    {{"data/users.new", "data/users.dat"},
     {"data/fbases.new", "data/fbases.dat"},
     {"data/mbases.new", "data/mbases.dat"},
     {"data/servers.new", "data/servers.dat"},
     {"data/event.new", "data/event.dat"},
     {"virelo.dat.upgrading", "virelo.dat"}},
};

std::vector<std::uint8_t> Flagged(std::uint8_t flags, std::vector<std::uint8_t> journal) {
  journal.insert(journal.begin(), flags);
  return journal;
}

}  // namespace

std::map<std::string, std::vector<std::uint8_t>> JournalSeeds() {
  std::map<std::string, std::vector<std::uint8_t>> seeds;
  for (std::uint8_t base = 0; base < 2; ++base) {
    std::string n = std::to_string(base);
    std::vector<std::uint8_t> whole = EncodeJournal(kRealSteps[base]);
    auto flags = static_cast<std::uint8_t>(base << 2);
    seeds["seed-real-" + n] = Flagged(flags | 1, EncodeJournalBody(kRealSteps[base]));  // trusted
    // The same, the upgrade going on past the journal to its end.
    seeds["seed-real-on-" + n] =
        Flagged(static_cast<std::uint8_t>((base + 60) << 2 | 1), EncodeJournalBody(kRealSteps[base]));
    seeds["seed-real-whole-" + n] = Flagged(flags, whole);  // as the commit wrote it
    whole.resize(whole.size() / 2);
    seeds["seed-torn-" + n] = Flagged(flags, whole);
  }
  // Pairs the tool could never have staged: a file of another kind over a data file, a
  // data file over the configuration, a directory over a file.
  seeds["seed-foreign"] = Flagged(1, EncodeJournalBody({{"data/junk.new", "data/users.dat"},
                                                        {"data/users.dat", "virelo.dat"},
                                                        {"data/dir.new", "data/theme.dat"}}));
  // Picked from the table: count 2, (users.new, users.dat), (raw "data/event.new", event.dat).
  std::vector<std::uint8_t> picked = {3 | 1 << 2, 2, 2, 3, 200, 14};
  for (char c : std::string("data/event.new")) picked.push_back(static_cast<std::uint8_t>(c));
  picked.push_back(11);
  seeds["seed-picked"] = picked;
  // Restore journals (format 2), as a restore's commit writes them: the kept files put
  // back over each step's targets, a link among them, the removal of a file the upgrade
  // created, a file it removed put back from beside its name, and the backup's manifest
  // marked last; whole as written, and as a body the target seals.
  for (std::uint8_t base = 0; base < 2; ++base) {
    std::string n = std::to_string(base);
    RestoreJournal restore{"bk", {}, {"data/filebase0.dfx"}};
    for (const auto& [staged, target] : kRealSteps[base])
      restore.renames.push_back({staged, target, target == "data/users.dat"});
    restore.renames.push_back({"data/users.new.restoring", "data/users.new", false});
    restore.renames.push_back({"bk/virelo-backup.new", "bk/virelo-backup", false});
    std::vector<std::uint8_t> whole = EncodeRestoreJournal(restore);
    auto flags = static_cast<std::uint8_t>(base << 2);
    seeds["seed-restore-whole-" + n] = Flagged(flags, whole);
    whole.resize(whole.size() - 8);
    seeds["seed-restore-" + n] = Flagged(flags | 1, whole);
  }
  // The restore of a backup in /bk (installation 2) as its commit journals it: every
  // file the four steps replaced put back, the files they created removed, the manifest
  // marked; for each run that may find it (the upgrade, the restore, their previews),
  // stopped once the journal is completed and gone on to its end.
  RestoreJournal restore{"/bk", {}, {"data/filebase0.dfx", "data/filebase1.dfx",
                                     "msgs/virelo-upgrade.stamp", "data/virelo-upgrade.stamp",
                                     "data/filebase1.scn"}};
  for (const char* target :
       {"msgs/msgbase0.jlr", "data/groups_g.dat", "data/groups_f.dat", "data/theme.dat",
        "msgs/msgbase0.scn", "msgs/msgbase1.scn", "data/filebase0.scn", "data/users.dat",
        "data/fbases.dat", "data/mbases.dat", "data/servers.dat", "data/event.dat", "virelo.dat"})
    restore.renames.push_back({StagingNameFor(target), target, false});
  restore.renames.push_back({"/bk/virelo-backup.new", "/bk/virelo-backup", false});
  std::vector<std::uint8_t> body = EncodeRestoreJournal(restore);
  body.resize(body.size() - 8);
  for (std::uint8_t kind = 0; kind < 4; ++kind)
    seeds["seed-restore-bk-" + std::to_string(kind)] =
        Flagged(static_cast<std::uint8_t>((2 + 3 * kind) << 2 | 1), body);
  seeds["seed-restore-bk-on"] = Flagged(62 << 2 | 1, body);
  // Picked: a restore's journal (count byte 0x80 | 2) into /bk that puts a link over
  // users.dat from data/link.new, and marks the manifest.
  seeds["seed-picked-restore"] = {2 << 2 | 3, 0x80 | 2, 48, 59, 3, 1, 50, 51, 0, 0};
  return seeds;
}

}  // namespace virelo::test
