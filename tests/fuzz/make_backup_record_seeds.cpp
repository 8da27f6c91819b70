// Writes the backup records fuzz target's seeds into a directory:
// make_backup_record_seeds DIR.
#include "tests/fuzz/backup_record_seeds.h"
#include "tests/fuzz/seed_files.h"

int main(int argc, char** argv) {
  return virelo::test::WriteSeedFiles(argc, argv, "make_backup_record_seeds",
                                      virelo::test::BackupRecordSeeds());
}
