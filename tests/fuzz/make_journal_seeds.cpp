// Writes the journal fuzz target's seeds into a directory: make_journal_seeds DIR.
#include "tests/fuzz/journal_seeds.h"
#include "tests/fuzz/seed_files.h"

int main(int argc, char** argv) {
  return virelo::test::WriteSeedFiles(argc, argv, "make_journal_seeds", virelo::test::JournalSeeds());
}
