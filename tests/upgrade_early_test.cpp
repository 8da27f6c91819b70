// The steps from 1.10 A11 to 1.12 A37, end to end: lastread pointers, groups, file list
// indexes, themes and scan settings, their progress lines and their failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/crc64.h"
#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

// Builds small old-format data files, runs the whole upgrade on them and checks the exit code, the
// printed lines and the converted bytes at fixed offsets. The helpers make old records with filler
// bytes and set just the fields a step reads, so a test can also tell whether the other bytes were
// carried over or dropped. Each test creates an Installation at a starting version, replaces the
// files it cares about, and only then calls Upgrade. Tests of a refused run take a snapshot first
// and expect an empty difference afterwards.
Bytes OldUsers(std::initializer_list<std::uint32_t> ids) {
  Bytes all;
  std::uint8_t seed = 1;
  for (std::uint32_t id : ids) {
    Bytes u = Record(1536, seed++);
    StoreLE32(u, 0, id);
    all.insert(all.end(), u.begin(), u.end());
  }
  return all;
}

// The path and the name are stored apart, at 157 and 116, because the upgrade joins them itself to
// find a base's files. d1 and d2 are the base's two scan defaults, which the scan settings step
// reads.
Bytes MsgBase(const std::string& path, const std::string& name, std::uint8_t d1 = 0,
              std::uint8_t d2 = 0) {
  Bytes b = Record(640, 3);
  PutString(b, 157, path);
  PutString(b, 116, name);
  b[485] = d1;
  b[486] = d2;
  return b;
}

Bytes FileBase(const std::string& name, std::uint8_t scan_default = 0) {
  Bytes b = Record(495, 5);
  PutString(b, 104, name);
  b[454] = scan_default;
  return b;
}

// The number sits at offset 4 and also seeds the filler, so records with different numbers can be
// told apart by their other bytes too. A negative number is stored in two's complement: -1 becomes
// FF FF FF FF.
Bytes LastRead(std::int32_t number) {
  Bytes r = Record(16, static_cast<std::uint8_t>(number));
  StoreLE32(r, 4, static_cast<std::uint32_t>(number));
  return r;
}

// An index past the end gives an empty string, so output that is too short fails a comparison with
// expected text instead of reading outside the vector.
std::string Line(const RunResult& r, std::size_t i) {
  std::vector<std::string> lines = Lines(r.out);
  return i < lines.size() ? lines[i] : "";
}

TEST(LastRead, RecordNumbersBecomeUserIds) {
  Installation inst("1.10 A11");
  // The 100 bytes after the third record are not a whole user, so record number 4 in a lastread
  // file must find nobody.
  inst.Write("data/users.dat", Concat({OldUsers({501, 502, 1007}), Bytes(100, 9)}));
  inst.Write("data/mbases.dat", Concat({MsgBase("msgs/", "general"), MsgBase("msgs/", "none"),
                                        MsgBase("msgs", "/joined"), MsgBase("msgs/", "general")}));
  // Four bytes cannot hold a lastread record, whose number starts at offset 4. They must come
  // through at the end of the file unchanged.
  Bytes partial = Slice(LastRead(2), 0, 4);
  Bytes before = Concat({LastRead(3), LastRead(0), LastRead(-1), LastRead(4), LastRead(1), partial});
  inst.Write("msgs/general.jlr", before);
  inst.Write("msgs/joined.jlr", LastRead(2));  // "msgs" + "/joined": the path runs together
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Line(r, 7), "Updating Lastread pointers: 1.10 -> 1.12 : DONE");
  // The fourth base names the first one's file again: it is converted once.
  Bytes after = inst.Read("msgs/general.jlr");
  ASSERT_EQ(after.size(), before.size());
  // Numbers count user records from 1: 3 gives the third id, 1007, and 1 gives 501. 0, -1 and 4
  // have no user and become -1. A second conversion would show here, because 1007 taken as a
  // record number has no user either and would turn into -1.
  const std::int32_t expected[] = {1007, -1, -1, -1, 501};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<std::int32_t>(U32(after, 16 * i + 4)), expected[i]) << i;
    EXPECT_EQ(Slice(after, 16 * i, 4), Slice(before, 16 * i, 4));
    EXPECT_EQ(Slice(after, 16 * i + 8, 8), Slice(before, 16 * i + 8, 8));
  }
  EXPECT_EQ(Slice(after, 80, 4), partial);
  EXPECT_EQ(U32(inst.Read("msgs/joined.jlr"), 4), 502u);
}

TEST(LastRead, WithoutUsersEveryReaderIsUnknown) {
  Installation inst("1.10 A11");
  inst.Write("data/users.dat", Bytes{});
  inst.Write("data/mbases.dat", MsgBase("msgs/", "general"));
  inst.Write("msgs/general.jlr", Concat({LastRead(1), LastRead(2)}));
  std::remove(inst.Data("fbases.dat").c_str());
  inst.Write("data/fbases.dat", Bytes{});
  RunResult r = inst.Upgrade();
  EXPECT_EQ(r.exit_code, 0) << r.out;
  Bytes after = inst.Read("msgs/general.jlr");
  EXPECT_EQ(U32(after, 4), 0xFFFFFFFFu);
  EXPECT_EQ(U32(after, 20), 0xFFFFFFFFu);
}

// An old record is 63 bytes: two 31-byte strings and one last byte. The new one is 67, with a
// 32-bit number in front, counted from 1, so every old field moves up by 4: the second string goes
// from 31 to 35 and the last byte from 62 to 66.
TEST(Groups, NumberedRecordsWithStringsCut) {
  Installation inst("1.10 A11");
  Bytes g1 = Record(63, 1), g2 = Record(63, 2), g3 = Record(63, 3);
  PutString(g1, 0, "sysops");
  PutString(g1, 31, "Sysop group");
  PutString(g2, 0, "");
  PutString(g2, 31, "");
  g3[0] = 200;  // damaged: cut to 30
  g3[31] = 30;
  inst.Write("data/groups_g.dat", Concat({g1, g2, g3, Bytes(10, 7)}));
  std::remove(inst.Data("groups_f.dat").c_str());
  inst.Write("data/newgroups.temp", Bytes{1, 2, 3});  // stale, from an earlier run
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The stale file is named as removed before the first step's line.
  EXPECT_EQ(Line(r, 7), "Removed 1 file that an interrupted run left at a staging name:");
  EXPECT_EQ(Line(r, 8), "  data/newgroups.temp");
  // The notice about the stale file takes two lines, which moves the Lastread line from index 7 to
  // 9 and this one from 8 to 10.
  EXPECT_EQ(Line(r, 10), "Updating group data       : 1.10 -> 1.12 : DONE");
  Bytes g = inst.Read("data/groups_g.dat");
  // The 10 bytes after the third record are dropped, unlike the tail of a lastread file, which is
  // kept.
  ASSERT_EQ(g.size(), 3u * 67);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(U32(g, 67 * i), i + 1);
  EXPECT_EQ(GetString(g, 4), "sysops");
  // The length byte and six letters fill offsets 4 to 10. What follows in the field must be zero,
  // not the filler that stood behind the string in the old record.
  EXPECT_TRUE(AllZero(g, 4 + 7, 34));
  EXPECT_EQ(GetString(g, 35), "Sysop group");
  EXPECT_EQ(g[66], g1[62]);
  EXPECT_TRUE(AllZero(g, 67 + 4, 67 + 65));  // empty strings, nothing behind them
  EXPECT_EQ(g[2 * 67 + 4], 30);
  EXPECT_EQ(Slice(g, 2 * 67 + 5, 30), Slice(g3, 1, 30));
  EXPECT_FALSE(Exists(inst.Data("groups_f.dat")));
  EXPECT_FALSE(Exists(inst.Data("newgroups.temp")));
}

TEST(FileListIndex, OneCrcPerEntry) {
  Installation inst("1.10 A11");
  auto entry = [](const std::string& name) {
    Bytes e = Record(121, 9);
    PutString(e, 0, name);
    return e;
  };
  Bytes long_name = entry("");
  long_name[0] = 255;  // reaches past the entry: cut to 120
  // "one" is listed twice, and its index must still hold one key per entry. "nolist" has no .dir
  // file, so no index may appear for it.
  inst.Write("data/fbases.dat", Concat({FileBase("one"), FileBase("empty"), FileBase("nolist"),
                                        FileBase("one"), Bytes(20, 1)}));
  inst.Write("data/one.dir", Concat({entry("abc"), entry("ABC"), entry(""), entry("\xE4x"),
                                     long_name, Bytes(60, 3)}));
  inst.Write("data/empty.dir", {});
  inst.Write("data/empty.dfx", Bytes(80, 1));  // replaced, not extended
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Line(r, 9), "Creating filebase list indexes           : DONE");
  Bytes dfx = inst.Read("data/one.dfx");
  ASSERT_EQ(dfx.size(), 5u * 8);
  // These fixed bytes pin the CRC itself. The key computed further down calls StringCrc64 and
  // would move along with any change to that function.
  EXPECT_EQ(Slice(dfx, 0, 8), (Bytes{0xD4, 0xD0, 0x33, 0x79, 0x7E, 0x55, 0x7F, 0x15}));
  EXPECT_EQ(Slice(dfx, 8, 8), Slice(dfx, 0, 8));
  // An entry with an empty name gets eight FF bytes in its place, so key i still belongs to entry
  // i.
  EXPECT_EQ(Slice(dfx, 16, 8), Bytes(8, 0xFF));
  std::string cut(reinterpret_cast<const char*>(long_name.data() + 1), 120);
  // Only a to z are raised before the CRC is taken; bytes above 127 stay as they are. This is also
  // why "abc" and "ABC" share a key.
  for (char& c : cut) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  Bytes key(8);
  StoreLE64(key, 0, StringCrc64(cut));
  EXPECT_EQ(Slice(dfx, 32, 8), key);
  EXPECT_TRUE(inst.Read("data/empty.dfx").empty());
  EXPECT_FALSE(Exists(inst.Data("nolist.dfx")));
}

TEST(Themes, NewLayoutWithDefaultsAndBlocks) {
  Installation inst("1.12 A3");
  Bytes t = Record(768, 21);
  for (std::size_t at : {4u, 25u, 66u, 147u, 228u, 309u}) PutString(t, at, "theme" + std::to_string(at));
  Bytes variant = t;
  // Flipping all bits changes each byte for certain, so if the step copied even one of these old
  // bytes, the two converted records would differ.
  for (std::size_t i = 455; i < 468; ++i) variant[i] ^= 0xFF;  // dropped ranges
  for (std::size_t i = 481; i < 559; ++i) variant[i] ^= 0xFF;
  for (std::size_t i = 580; i < 768; ++i) variant[i] ^= 0xFF;
  variant[397] ^= 0xFF;
  inst.Write("data/theme.dat", Concat({t, variant, Bytes(100, 1)}));
  inst.Write("data/theme.new", Bytes{9});  // stale
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Line(r, 7), "Removed 1 file that an interrupted run left at a staging name:");
  EXPECT_EQ(Line(r, 8), "  data/theme.new");
  EXPECT_EQ(Line(r, 9), "Updating Theme definitions: 1.10 -> 1.12 : DONE");
  Bytes themes = inst.Read("data/theme.dat");
  ASSERT_EQ(themes.size(), 2u * 576);
  Bytes n = Slice(themes, 0, 576);
  EXPECT_EQ(Slice(themes, 576, 576), n);  // the dropped old bytes do not reach the record
  EXPECT_EQ(Slice(n, 0, 4), Slice(t, 0, 4));
  for (std::size_t at : {4u, 25u, 66u, 147u, 228u, 309u}) EXPECT_EQ(GetString(n, at), GetString(t, at));
  EXPECT_EQ(Slice(n, 390, 7), Slice(t, 390, 7));
  EXPECT_EQ(Slice(n, 397, 5), (Bytes{0, 93, 9, 91, 9}));
  EXPECT_EQ(Slice(n, 402, 5), Slice(t, 398, 5));
  // Four of the 13-byte blocks move up by 4, because five fixed bytes replace old byte 397. The
  // fifth starts at 468 in the old record, behind the dropped range 455 to 467, and lands at 459,
  // straight after the fourth.
  const std::pair<std::size_t, std::size_t> blocks[] = {{407, 403}, {420, 416}, {433, 429},
                                                        {446, 442}, {459, 468}};
  for (auto [to, from] : blocks) EXPECT_EQ(Slice(n, to, 13), Slice(t, from, 13)) << to;
  EXPECT_EQ(Slice(n, 472, 10), Slice(t, 559, 10));
  EXPECT_EQ(n[482], t[569]);
  Bytes block1 = {t[570], 0, t[571], t[572], t[573], t[574], t[575], t[576],
                  t[577], 0, t[578], t[579], 113, 127, 30, 31};
  EXPECT_EQ(Slice(n, 483, 16), block1);
  // The second block is mostly fixed values and takes just three old bytes, 575, 576 and 578. The
  // first, third and fourth blocks are identical.
  EXPECT_EQ(Slice(n, 499, 16),
            (Bytes{1, 0, 9, 1, 9, 9, t[575], t[576], 11, 0, t[578], 7, 7, 15, 31, 27}));
  EXPECT_EQ(Slice(n, 515, 16), block1);
  EXPECT_EQ(Slice(n, 531, 16), block1);
  EXPECT_TRUE(AllZero(n, 547, 575));
  EXPECT_FALSE(Exists(inst.Data("theme.new")));
}

// Old scan records carry no user id and belong to users by position. New ones start with the id,
// so a message scan record grows from 2 to 6 bytes and a file scan record from 5 to 9.
TEST(ScanSettings, OneRecordPerUserFromOldRecordsOrDefaults) {
  Installation inst("1.12 A19");
  inst.Write("data/users.dat", OldUsers({11, 22, 33, 44, 55}));
  inst.Write("data/mbases.dat", Concat({MsgBase("msgs/", "m1", 2, 0), MsgBase("msgs/", "m2", 1, 1),
                                        MsgBase("msgs/", "m3", 0, 1)}));
  inst.Write("data/fbases.dat", Concat({FileBase("f1", 2), FileBase("f2", 2)}));
  inst.Write("msgs/m1.scn", Bytes{0, 1, 2, 1, 1, 2, 9});  // three records and a partial one
  inst.Write("msgs/m2.newscn", Bytes{7, 7});                // stale
  Bytes old_file_scan = {2, 0x11, 0x22, 0x33, 0x44};
  inst.Write("data/f1.scn", old_file_scan);
  ::mkdir(inst.Path("msgs/m3.newscn").c_str(), 0755);  // in the way, with no old file
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The third base's new scan file cannot be created; it had none to lose.
  EXPECT_EQ(Line(r, 7), "Removed 1 file that an interrupted run left at a staging name:");
  EXPECT_EQ(Line(r, 8), "  msgs/m2.newscn");
  EXPECT_EQ(Line(r, 9), "Updating Msg/File scan settings to 1.12 : CANNOT CREATE NEW SCAN FILE");
  EXPECT_EQ(Line(r, 10), "OK");

  Bytes m1 = inst.Read("msgs/m1.scn");
  ASSERT_EQ(m1.size(), 5u * 6);
  const std::uint32_t ids[] = {11, 22, 33, 44, 55};
  // The first default of this base is 2, which overrides the old first value, while the old second
  // value stays: {0, 1} becomes {2, 1} and {1, 2} becomes {2, 2}. The lone byte 9 is no record, so
  // the fourth and fifth users get the defaults {2, 0}.
  const std::uint8_t scans[5][2] = {{2, 1}, {2, 1}, {2, 2}, {2, 0}, {2, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(U32(m1, 6 * i), ids[i]);
    EXPECT_EQ(m1[6 * i + 4], scans[i][0]) << i;
    EXPECT_EQ(m1[6 * i + 5], scans[i][1]) << i;
  }
  Bytes m2 = inst.Read("msgs/m2.scn");  // no old file: every user gets the defaults
  ASSERT_EQ(m2.size(), 30u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(Slice(m2, 6 * i + 4, 2), (Bytes{1, 1}));
  EXPECT_FALSE(Exists(inst.Data("../msgs/m2.newscn")));

  // 2023-11-14 22:13:20 UTC, the clock the test runs with.
  const std::uint32_t now = (43u << 25) | (11u << 21) | (14u << 16) | (22u << 11) | (13u << 5) | 10u;
  Bytes f1 = inst.Read("data/f1.scn");
  ASSERT_EQ(f1.size(), 5u * 9);
  EXPECT_EQ(Slice(f1, 4, 5), old_file_scan);  // kept whatever the default
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(U32(f1, 9 * i), ids[i]);
    EXPECT_EQ(f1[9 * i + 4], 1);  // a default of 2 gives 1
    // The time is packed as a DOS date: years count from 1980, so 43 is 2023, and seconds are
    // halved, so 10 stands for 20.
    EXPECT_EQ(U32(f1, 9 * i + 5), now);
  }
  EXPECT_EQ(inst.Read("data/f2.scn").size(), 45u);
}

TEST(ScanSettings, ABaseThatCannotBeReplacedIsRefusedBeforeTheStep) {
  Installation inst("1.12 A19");
  inst.Write("data/mbases.dat", MsgBase("msgs/", "m1"));
  // The existing scan file makes the difference from the test above: there the blocked base had no
  // old settings and the run still ended with 0, here the run must refuse to start.
  inst.Write("msgs/m1.scn", Bytes{1, 1});
  ::mkdir(inst.Path("msgs/m1.newscn").c_str(), 0755);  // in the way of the new file
  Tree before = inst.Snapshot();
  RunResult r = inst.Upgrade();
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(Line(r, 7), "UNABLE TO CREATE msgs/m1.newscn: Is a directory");
  EXPECT_EQ(Line(r, 8), "");
  EXPECT_EQ(Lines(r.out).back(), "The upgrade was not started; nothing was changed.");
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

TEST(EarlySteps, AnUnreadableFileStopsTheRunBeforeItsFirstStep) {
  // A file that exists but cannot be read would stop its step: the run finds it before
  // any step, so that no earlier step commits.
  struct Case { const char* version; const char* blocked; };
  // The blocked files belong to different steps. theme.dat under 1.10 A11, for example, is
  // converted after the lastread, group and index steps, yet it must stop the run before any of
  // them.
  const Case kCases[] = {
      {"1.10 A11", "msgs/msgbase0.jlr"}, {"1.10 A11", "data/users.dat"},
      {"1.10 A11", "data/groups_f.dat"}, {"1.10 A11", "data/filebase1.dir"},
      {"1.10 A11", "data/theme.dat"},    {"1.12 A3", "data/theme.dat"},
      {"1.12 A19", "data/filebase0.scn"}, {"1.10 A11", "data/servers.dat"},
  };
  for (const Case& c : kCases) {
    Installation inst(c.version);
    // The file has to go first, since mkdir fails on a name that exists. A directory can be found
    // but not read as a file, even by root, whom permission bits would not stop.
    std::remove(inst.Path(c.blocked).c_str());
    ::mkdir(inst.Path(c.blocked).c_str(), 0755);
    Tree before = inst.Snapshot();
    RunResult r = inst.Upgrade();
    EXPECT_EQ(r.exit_code, 2) << c.blocked;
    EXPECT_EQ(Line(r, 7), "UNABLE TO READ " + std::string(c.blocked) + ": Is a directory");
    EXPECT_EQ(Lines(r.out).back(), "The upgrade was not started; nothing was changed.");
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << c.blocked;
  }
}

}  // namespace
}  // namespace virelo::test
