// Every line the tool builds around a count, built by its own builder at the counts 0, 1
// and 2: each count agrees with its noun and its verb ("1 file", "2 files"; "1 byte is",
// "2 bytes are"), and at 1,000 and more every number carries its separators.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/sizes.h"
#include "driver/checks.h"
#include "driver/config_header.h"
#include "driver/holders.h"
#include "driver/outcome_lines.h"
#include "driver/preview.h"
#include "driver/room.h"
#include "steps/chain.h"

namespace virelo {
namespace {

// The lines a builder gives for a count, joined by line ends.
using Builder = std::function<std::string(std::uint64_t)>;

// An empty list gives an empty string, which is what the table expects at 0 from the builders that
// then have no line to show.
std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  // The line end goes in front of a line, and only once the text holds something, so the result
  // neither starts nor ends with a separator: two lines "x" and "y" become "x\ny".
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  return text;
}

// A name for the i-th file without digits, so that only counts show numbers: "a" to
// "z", then "ba", "bb", ...
std::string Letters(std::uint64_t i) {
  // The name is i written in base 26 with "a" as the digit zero, so different values of i get
  // different names.
  std::string name;
  // The test comes after the body so that 0 still gets a letter, "a".
  do {
    // The remainders arrive with the last letter first, so each goes to the front: 26 gives "a",
    // then i becomes 1 and "b" is put before it, making "ba".
    name.insert(name.begin(), static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return name;
}

// Up to 26 paths have one letter each and so already stand in byte order. Beyond that they don't:
// "data/ba.new" is made after "data/z.new" but sorts before "data/c.new". A case that expects a
// certain path at a certain place must stay within the one-letter names.
std::vector<std::string> Paths(std::uint64_t n) {
  std::vector<std::string> paths;
  for (std::uint64_t i = 0; i < n; ++i) paths.push_back("data/" + Letters(i) + ".new");
  return paths;
}

// The versions the first n steps of a run from 1.10 A11 reach (the whole chain at most).
std::vector<std::string> Versions(std::uint64_t n) {
  std::vector<std::string> reached;
  // The loop walks the whole chain and merely stops adding at n, so an n beyond its length can't
  // run past the end. At 1,000 and more the result is the same full chain for each count.
  for (const ChainStep& row : Chain())
    if (reached.size() < n) reached.push_back(row.to);
  return reached;
}

// Each file counts as one byte, so one n drives the file counts and the byte counts together:
// Kept(2, true) is 2 files, 2 copied, 2 bytes copied and 2 bytes in all, while Kept(2, false) has
// zeros in the middle two.
BackupReport Kept(std::uint64_t files, bool copied) {
  auto n = static_cast<std::size_t>(files);
  // The braces fill the fields by position, so this line depends on the order in which
  // BackupReport declares them.
  return BackupReport{n, copied ? n : 0, copied ? files : 0, files};
}

// One builder with its other arguments fixed, so that only the count varies. The name appears in
// the failure messages, because both tests run the cases in a loop and a failed check would not
// otherwise tell which case it was.
struct Case {
  const char* name;
  Builder build;
  // All three must be given: one left out would be a null pointer, which must not be compared with
  // a std::string.
  const char* at[3];  // its text at the counts 0, 1 and 2
};

// Both tests run every case, so a builder added here must also work at 12,345, and its fixed text
// must not hold four digits in a row. Where a builder lists only part of its input, the count may
// be added to a fixed start: kListedRemoved + n paths leave n unlisted, and "data/t.new", the
// twentieth path, as the last line at 0 holds only while kListedRemoved is 20.
const Case kCases[] = {
    {"a count", [](std::uint64_t n) { return Count(n, "file", "files"); }, {"0 files", "1 file", "2 files"}},
    {"a size", [](std::uint64_t n) { return SizeText(n); }, {"0 bytes", "1 byte", "2 bytes"}},
    {"the tail a conversion drops", [](std::uint64_t n) { return TrailingBytesText(n, false); },
     {"the 0 bytes after its last whole record are left out of the new file",
      "the 1 byte after its last whole record is left out of the new file",
      "the 2 bytes after its last whole record are left out of the new file"}},
    {"the tail a lastread file keeps", [](std::uint64_t n) { return TrailingBytesText(n, true); },
     {"the 0 bytes after its last whole record are kept", "the 1 byte after its last whole record is kept",
      "the 2 bytes after its last whole record are kept"}},
    {"free bytes", [](std::uint64_t n) { return FreeText(n, false); },
     {"0 bytes are free", "1 byte is free", "2 bytes are free"}},
    {"free inodes", [](std::uint64_t n) { return FreeText(n, true); },
     {"0 inodes are free", "1 inode is free", "2 inodes are free"}},
    {"files neither a lease nor the search could test",
     [](std::uint64_t n) { return UntestedFilesText(n, "virelo.dat", "", "upgrade"); },
     {"Unable to tell whether another program holds 0 files open (virelo.dat); stop the BBS before the upgrade.",
      "Unable to tell whether another program holds 1 file open (virelo.dat); stop the BBS before the upgrade.",
      "Unable to tell whether another program holds 2 files open (virelo.dat); stop the BBS before the upgrade."}},
    {"files one directory keeps from the run",
     [](std::uint64_t n) { return UnreachedFilesText("READ", n, "msgs/", "Permission denied"); },
     {"UNABLE TO READ 0 files in msgs/: Permission denied", "UNABLE TO READ 1 file in msgs/: Permission denied",
      "UNABLE TO READ 2 files in msgs/: Permission denied"}},
    {"a header too short",
     [](std::uint64_t n) { return HeaderFailureText(HeaderResult::kTooShort, IoStatus{}, static_cast<std::int64_t>(n)); },
     {"VIRELO.DAT is too short to hold its 341-byte header (it has 0 bytes); nothing was changed.",
      "VIRELO.DAT is too short to hold its 341-byte header (it has 1 byte); nothing was changed.",
      "VIRELO.DAT is too short to hold its 341-byte header (it has 2 bytes); nothing was changed."}},
    {"what the backup keeps, linked",
     [](std::uint64_t n) { return BackupKeepsText("../kept", Kept(n, false)); },
     {"The backup in ../kept keeps 0 files, 0 bytes: 0 as hard links, which take no room, 0 copied, which need 0 bytes",
      "The backup in ../kept keeps 1 file, 1 byte: 1 as a hard link, which takes no room, 0 copied, which need "
      "0 bytes",
      "The backup in ../kept keeps 2 files, 2 bytes: 2 as hard links, which take no room, 0 copied, which need 0 bytes"}},
    {"what the backup keeps, copied",
     [](std::uint64_t n) { return BackupKeepsText("../kept", Kept(n, true)); },
     {"The backup in ../kept keeps 0 files, 0 bytes: 0 as hard links, which take no room, 0 copied, which need 0 bytes",
      "The backup in ../kept keeps 1 file, 1 byte: 0 as hard links, which take no room, 1 copied, which need 1 byte",
      "The backup in ../kept keeps 2 files, 2 bytes: 0 as hard links, which take no room, 2 copied, which need 2 bytes"}},
    {"string lengths cut in one file",
     [](std::uint64_t n) { return CutLengthsText({{"data/users.dat", n}}, false); },
     {"", "1 string length byte is larger than its field: the conversions cut it (1 in data/users.dat)",
      "2 string length bytes are larger than their fields: the conversions cut them (2 in data/users.dat)"}},
    {"string lengths cut in more files than are named",
     [](std::uint64_t n) {
       // These three take up the places for named files, so n counts just the files beyond them,
       // while the total is 3 + n: at 2 the text speaks of 5 bytes and "2 more files".
       std::map<std::string, std::uint64_t> cuts = {{"a.dat", 1}, {"b.dat", 1}, {"c.dat", 1}};
       // The leading "d" sorts these keys after "c.dat" in the map. Each key must be new, since a
       // repeated one would overwrite its entry and leave the total short.
       for (std::uint64_t i = 0; i < n; ++i) cuts["d" + Letters(i) + ".dat"] = 1;
       return CutLengthsText(cuts, false);
     },
     {"3 string length bytes are larger than their fields: the conversions cut them (1 in a.dat, 1 in b.dat, "
      "1 in c.dat)",
      "4 string length bytes are larger than their fields: the conversions cut them (1 in a.dat, 1 in b.dat, "
      "1 in c.dat, and 1 more file)",
      "5 string length bytes are larger than their fields: the conversions cut them (1 in a.dat, 1 in b.dat, "
      "1 in c.dat, and 2 more files)"}},
    {"files removed from staging names", [](std::uint64_t n) { return Joined(RemovedFilesLines(Paths(n), false)); },
     {"", "Removed 1 file that an interrupted run left at a staging name:\n  data/a.new",
      "Removed 2 files that an interrupted run left at staging names:\n  data/a.new\n  data/b.new"}},
    {"files kept and removed", [](std::uint64_t n) { return Joined(RemovedFilesLines(Paths(n), true)); },
     {"", "Kept and removed 1 file that an interrupted run left at a staging name:\n  data/a.new",
      "Kept and removed 2 files that an interrupted run left at staging names:\n  data/a.new\n  data/b.new"}},
    {"more files removed than are listed",
     [](std::uint64_t n) { return RemovedFilesLines(Paths(kListedRemoved + n), false).back(); },
     {"  data/t.new", "  and 1 more", "  and 2 more"}},
    {"what a backup kept", [](std::uint64_t n) { return BackupKeptLine("../kept", n, n); },
     {"Kept 0 files (0 bytes) in ../kept; \"virelo-upgrade --restore ../kept\" puts the installation back as "
      "it was.",
      "Kept 1 file (1 byte) in ../kept; \"virelo-upgrade --restore ../kept\" puts the installation back as "
      "it was.",
      "Kept 2 files (2 bytes) in ../kept; \"virelo-upgrade --restore ../kept\" puts the installation back as "
      "it was."}},
    {"the steps a stopped run committed",
     [](std::uint64_t n) { return Joined(StoppedStepLines(nullptr, Versions(n))); },
     {"This run committed no step.", "This run committed the step to v1.12 A3.",
      "This run committed the steps to v1.12 A3 and v1.12 A19."}},
};

TEST(Counts, EveryBuilderAgreesWithItsCount) {
  // The count is also the index into the expected texts, so the limit of 3 must match the size of
  // that array.
  for (const Case& c : kCases)
    for (std::uint64_t n = 0; n < 3; ++n) EXPECT_EQ(c.build(n), c.at[n]) << c.name << " at " << n;
}

// At 1,000 and more, no builder shows a number of four digits or more without its
// separators, nor a count that disagrees with its noun.
TEST(Counts, LargeCountsCarrySeparators) {
  // Four digits in a row can't occur in a grouped number, whose groups have three at most: "4726"
  // matches and "4,726" does not. Shorter fixed numbers, such as the 341 of the header size, pass.
  const std::regex ungrouped(R"(\d{4})");
  for (const Case& c : kCases)
    for (std::uint64_t n : {1000u, 4726u, 12345u}) {
      std::string text = c.build(n);
      EXPECT_FALSE(std::regex_search(text, ungrouped)) << c.name << " at " << n << ": " << text;
      // These are searched for as plain substrings, so "1 files" would also be found in a correct
      // "1,001 files". The counts above, and the totals of 3 + n made from them, don't end in 1; a
      // new count has to keep to that.
      for (const char* wrong : {"1 files", "1 bytes", "1 byte are", "1 processes", "1 inodes"})
        EXPECT_EQ(text.find(wrong), std::string::npos) << c.name << " at " << n << ": " << text;
    }
  // The loop only shows that wrong forms are absent, which a text without its number would pass
  // too; this pins the exact grouped form.
  EXPECT_EQ(Count(4726, "byte", "bytes"), "4,726 bytes");
  // A version as the first argument adds the line about the step that was not committed, which the
  // nullptr in the table leaves out. Three versions also show the commas before the final "and",
  // which the table's counts of up to 2 don't reach.
  EXPECT_EQ(Joined(StoppedStepLines("1.12 A39", Versions(3))),
            "The step to v1.12 A39 was not committed: its lines above describe work that was discarded, "
            "and its files are as they were.\n"
            "This run committed the steps to v1.12 A3, v1.12 A19 and v1.12 A37.");
  // The files removed are listed in the order of their bytes, whatever order they came in.
  EXPECT_EQ(Joined(RemovedFilesLines({"msgs/b.newscn", "data/users.new", "Virelo.dat.upgrading"}, false)),
            "Removed 3 files that an interrupted run left at staging names:\n  Virelo.dat.upgrading\n"
            "  data/users.new\n  msgs/b.newscn");
}

}  // namespace
}  // namespace virelo
