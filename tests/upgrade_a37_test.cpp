// The step from 1.12 A37 to 1.12 A39, end to end: the real binary on installations in a
// temporary directory; converted bytes of each file kind against the mapping, the
// progress lines, the not-found texts, and the failures that leave everything as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

// One run of bytes that must arrive unchanged: `size` bytes at offset `from` of the old record,
// found at offset `to` of the new one.
struct CopyRow { std::size_t to, from, size; };
// One length-prefixed string: the length byte sits at `from` in the old record and at `to` in the
// new one, and up to `max` characters follow it. `max` is the capacity of the new field, so a row
// spans max + 1 bytes there.
struct StringRow { std::size_t to, from, max; };

// Checks raw moves only, so fields the conversion computes (dates, widened numbers, record
// numbers) are left out of the rows and compared one by one in the tests.
void ExpectCopies(const Bytes& n, const Bytes& o, std::initializer_list<CopyRow> rows,
                  const char* kind) {
  for (const CopyRow& r : rows)
    EXPECT_EQ(Slice(n, r.to, r.size), Slice(o, r.from, r.size))
        << kind << " new offset " << r.to << " from old " << r.from;
}

// Compares each string after cutting the old text to the new field's maximum, then requires zeros
// up to the field's last byte. The range given to AllZero includes its end: for {66, 66, 8} and a
// six-character text, bytes 73 and 74 must be zero, although in the old server record other data
// lies there. A string of exactly `max` characters leaves an empty range.
void ExpectStrings(const Bytes& n, const Bytes& o, std::initializer_list<StringRow> rows,
                   const char* kind) {
  for (const StringRow& r : rows) {
    std::string old = GetString(o, r.from);
    if (old.size() > r.max) old.resize(r.max);
    EXPECT_EQ(GetString(n, r.to), old) << kind << " string at " << r.to;
    EXPECT_TRUE(AllZero(n, r.to + 1 + old.size(), r.to + r.max))
        << kind << " string at " << r.to << " carries bytes past its length";
  }
}

// Packs a DOS date and time: years since 1980 from bit 25, month from 21, day from 16, hour from
// 11, minute from 5, and seconds halved in the low five bits. Odd seconds would lose one, so the
// tests use 30, stored as 15.
std::uint32_t Dos(std::uint32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h,
                  std::uint32_t mi, std::uint32_t s) {
  return ((y - 1980) << 25) | (mo << 21) | (d << 16) | (h << 11) | (mi << 5) | (s / 2);
}

// Builds an old 1536-byte user record. The seed sets the fill and the letter of the plain strings,
// so records with different seeds can be told apart after the conversion. The special fields are
// written after the fill, which would otherwise cover them.
Bytes OldUser(std::uint32_t id, std::uint8_t seed) {
  Bytes u = Record(1536, seed);
  StoreLE32(u, 0, id);
  // Each pair is a length byte's offset and the field's maximum. Texts take max / 2 + 1
  // characters, 16 of 30 for instance, so part of each field stays behind the text and the zero
  // padding of the new record can be checked.
  for (auto [at, max] : {std::pair{8, 30}, {39, 30}, {86, 30}, {117, 25}, {143, 9}, {153, 15},
                         {169, 15}, {190, 60}, {861, 30}, {892, 20}, {942, 20}, {963, 4}})
    PutString(u, static_cast<std::size_t>(at), std::string(static_cast<std::size_t>(max) / 2 + 1, 'a' + seed % 20));
  // Ten strings of up to 60 characters, 61 bytes apart, fill 251 to 860, right up to the string at
  // 861. Numbered texts show a line that lands in the wrong place.
  for (int i = 0; i < 10; ++i) PutString(u, 251 + 61 * static_cast<std::size_t>(i), "line" + std::to_string(i));
  PutString(u, 70, "ABCDEFGH");
  PutString(u, 923, "12/31/99");
  PutString(u, 933, "13/01/99");
  // Twenty characters fill 973 to 992 exactly, so the next byte is the length of the string at
  // 993. A damaged length here therefore reads into that string.
  PutString(u, 972, std::string(20, 'x'));
  PutString(u, 993, std::string(50, 'y'));
  // An all-zero stamp and an ordinary one, to cover both outcomes of the time conversion.
  StoreLE32(u, 1044, 0);
  StoreLE32(u, 1048, Dos(2018, 6, 15, 13, 45, 30));
  return u;
}

// All five data files are prepared first because a single run converts them together with the
// configuration. Each file carries its own edge cases: damaged lengths, impossible dates, or an
// incomplete record at the end that must not be converted.
TEST(UpgradeA37, ConvertsEveryFileKindToTheByte) {
  Installation inst("1.12 A37");
  Bytes u1 = OldUser(1007, 3), u2 = OldUser(2001, 9), u3 = OldUser(3003, 5);
  u3[70] = 200;   // damaged: 15 characters at 9 and at 1412
  u3[972] = 255;  // widened field: the copy reads on into the old record, cut to 45
  PutString(u2, 923, "02/31/99");
  PutString(u2, 933, "");
  PutString(u2, 70, "");
  inst.Write("data/users.dat", Concat({u1, u2, u3, Bytes{0xEE}}));  // a trailing byte

  Bytes fb = Record(495, 7);
  // Each string names its own old offset, so a field taken from the wrong place shows in the
  // failure text.
  for (std::size_t at : {2u, 43u, 104u, 145u, 166u, 187u, 218u, 249u, 280u, 311u, 342u, 373u})
    PutString(fb, at, "fb" + std::to_string(at));
  // The 30 characters end at offset 494, the last byte of the 495-byte record. The new field at
  // 515 has room for 40.
  PutString(fb, 464, std::string(30, 'z'));
  StoreLE32(fb, 459, Dos(2018, 6, 15, 13, 45, 30));
  Bytes fb_damaged = fb;
  fb_damaged[464] = 40;  // reaches past the record's end: cut to the 30 bytes it holds
  inst.Write("data/fbases.dat", Concat({fb, fb_damaged, Slice(fb, 0, 494)}));

  Bytes mb = Record(640, 11);
  for (std::size_t at : {41u, 55u, 116u, 157u, 242u, 273u, 304u, 434u, 491u, 512u, 533u, 564u})
    PutString(mb, at, "mb" + std::to_string(at));
  PutString(mb, 0, std::string(40, 'q'));
  // These two fields change order: 366 goes to 356 and 335 goes to 387. Different texts make a
  // conversion that keeps the old order fail.
  PutString(mb, 335, "at335");
  PutString(mb, 366, "at366");
  // The largest 16-bit value: widened to 32 bits it must stay 65535, which a sign extension would
  // break.
  StoreLE16(mb, 487, 65535);
  StoreLE32(mb, 560, 0);
  inst.Write("data/mbases.dat", Concat({mb, Slice(mb, 0, 1)}));

  Bytes ev = Record(412, 17);
  PutString(ev, 1, "event");
  PutString(ev, 52, std::string(160, 'c'));
  PutString(ev, 213, "command line");
  Bytes damaged = ev;
  damaged[1] = 200;  // damaged lengths are cut to the field's maximum
  damaged[213] = 255;
  inst.Write("data/event.dat", Concat({ev, ev, damaged, Bytes{1}}));

  Bytes sv = Record(128, 23);
  PutString(sv, 1, "telnet");
  PutString(sv, 21, "Telnet server");
  PutString(sv, 66, "abcdef");
  inst.Write("data/servers.dat", sv);

  // Read before the run, since the upgrade changes this file and the checks below need the old
  // bytes.
  Bytes config_before = inst.Read("virelo.dat");
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(Lines(r.out), CompletedRun("1.12 A37", kStep4Progress));

  // Users.
  Bytes users = inst.Read("data/users.dat");
  ASSERT_EQ(users.size(), 3u * 1536);
  Bytes n1 = Slice(users, 0, 1536), n2 = Slice(users, 1536, 1536), n3 = Slice(users, 3072, 1536);
  // The text from old offset 70 is stored twice: from 9 on with a zero at 8, and at 1412 with a
  // proper length. A stored length of 200 must yield 15 characters in both places.
  EXPECT_EQ(n3[8], 0);
  EXPECT_EQ(Slice(n3, 9, 15), Slice(u3, 71, 15));
  EXPECT_TRUE(AllZero(n3, 24, 108));
  EXPECT_EQ(n3[1412], 15);
  EXPECT_EQ(Slice(n3, 1413, 15), Slice(u3, 71, 15));
  // The 45 characters are the 20 x's, the length byte of the string at 993 and the first 24 of its
  // y's.
  EXPECT_EQ(n3[1047], 45);
  EXPECT_EQ(Slice(n3, 1048, 45), Slice(u3, 973, 45));
  EXPECT_EQ(U32(n1, 0), 1007u);
  EXPECT_EQ(U32(n2, 0), 2001u);
  ExpectCopies(n1, u1, {{4, 4, 4}, {270, 185, 4}, {274, 189, 1}, {998, 913, 4}, {1002, 917, 4},
                        {1006, 921, 2}, {1012, 932, 1}, {1043, 968, 4}, {1243, 1052, 4},
                        {1247, 1056, 6}, {1253, 1062, 24}, {1277, 1086, 2}, {1279, 1090, 2},
                        {1281, 1100, 8}, {1289, 1108, 20}, {1388, 1128, 3}, {1391, 1131, 4},
                        {1395, 1135, 7}, {1402, 1146, 1}, {1403, 1148, 1}, {1404, 1149, 4}},
               "user");
  ExpectStrings(n1, u1, {{109, 8, 30}, {140, 39, 30}, {171, 86, 30}, {202, 117, 25},
                         {228, 143, 9}, {238, 153, 15}, {254, 169, 15}, {275, 190, 60},
                         {946, 861, 30}, {977, 892, 20}, {1017, 942, 20}, {1038, 963, 4},
                         {1047, 972, 45}, {1093, 993, 80}, {1412, 70, 15}},
                "user");
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_EQ(GetString(n1, 336 + 61 * i), "line" + std::to_string(i));
  EXPECT_EQ(n1[8], 0);
  EXPECT_EQ(std::string(n1.begin() + 9, n1.begin() + 17), "ABCDEFGH");
  EXPECT_TRUE(AllZero(n1, 17, 108));
  // The eight-character dates become Julian day numbers, where 2451545 is 2000-01-01; the day
  // before is 2451544.
  EXPECT_EQ(U32(n1, 1008), 2451544u);  // 12/31/99
  EXPECT_EQ(U32(n1, 1013), 0u);        // 13/01/99 is no date
  EXPECT_EQ(U32(n2, 1008), 2451241u);  // 02/31/99 runs on to 1999-03-03
  EXPECT_EQ(U32(n2, 1013), 0u);        // empty
  // The zero stamp has month 0 and day 0 of 1980, which roll back to 1979-11-30: 3620 days after
  // 1970-01-01, times 86400 seconds.
  EXPECT_EQ(U32(n1, 1235), 312768000u);
  // 2018-06-15 13:45:30 read as UTC, so the result must not depend on the machine's time zone.
  EXPECT_EQ(U32(n1, 1239), 1529070330u);
  EXPECT_TRUE(AllZero(n2, 8, 108));
  for (const Bytes* n : {&n1, &n2}) {
    EXPECT_TRUE(AllZero(*n, 1174, 1234));
    EXPECT_TRUE(AllZero(*n, 1309, 1387));
    EXPECT_TRUE(AllZero(*n, 1408, 1411));
    EXPECT_TRUE(AllZero(*n, 1428, 1535));
  }

  // File bases: two whole records, the partial third is dropped.
  Bytes fbases = inst.Read("data/fbases.dat");
  ASSERT_EQ(fbases.size(), 2u * 640);
  Bytes f = Slice(fbases, 0, 640);
  ExpectCopies(f, fb, {{0, 0, 2}, {505, 454, 1}, {506, 455, 4}, {514, 463, 1}}, "file base");
  ExpectStrings(f, fb, {{2, 2, 60}, {63, 43, 60}, {124, 104, 40}, {165, 145, 20},
                        {186, 166, 20}, {207, 187, 30}, {238, 218, 30}, {269, 249, 30},
                        {300, 280, 30}, {331, 311, 30}, {362, 342, 30}, {424, 373, 80},
                        {515, 464, 40}},
                "file base");
  EXPECT_EQ(U32(f, 510), 1529070330u);
  Bytes f2 = Slice(fbases, 640, 640);
  // The length is corrected too, not just the text: 40 was stored, 30 characters exist, and
  // everything from 546 on is zero.
  EXPECT_EQ(f2[515], 30);
  EXPECT_EQ(Slice(f2, 516, 30), Slice(fb_damaged, 465, 30));
  EXPECT_TRUE(AllZero(f2, 546, 639));
  EXPECT_TRUE(AllZero(f, 393, 423));
  EXPECT_TRUE(AllZero(f, 546, 639));

  // Message bases.
  Bytes mbases = inst.Read("data/mbases.dat");
  ASSERT_EQ(mbases.size(), 768u);
  ExpectCopies(mbases, mb, {{0, 554, 2}, {260, 239, 3}, {449, 428, 6}, {506, 485, 1},
                            {507, 486, 1}, {512, 489, 2}, {577, 556, 4}, {626, 605, 4},
                            {630, 609, 2}},
               "message base");
  ExpectStrings(mbases, mb, {{2, 0, 60}, {63, 41, 13}, {77, 55, 60}, {138, 116, 40},
                             {179, 157, 80}, {263, 242, 30}, {294, 273, 30}, {325, 304, 30},
                             {356, 366, 30}, {387, 335, 30}, {455, 434, 50}, {514, 491, 20},
                             {535, 512, 20}, {556, 533, 20}, {585, 564, 40}},
                "message base");
  EXPECT_EQ(U32(mbases, 508), 65535u);
  EXPECT_EQ(U32(mbases, 581), 312768000u);
  EXPECT_TRUE(AllZero(mbases, 418, 448));
  EXPECT_TRUE(AllZero(mbases, 632, 767));

  // Events: numbered from 1; the string at 213 reaches 218 and 379.
  Bytes events = inst.Read("data/event.dat");
  ASSERT_EQ(events.size(), 3u * 640);
  for (std::size_t i = 0; i < 3; ++i) {
    Bytes e = Slice(events, 640 * i, 640);
    const Bytes& o = i == 2 ? damaged : ev;
    EXPECT_EQ(U32(e, 0), i + 1);
    ExpectCopies(e, o, {{4, 0, 1}, {47, 42, 1}, {48, 43, 2}, {50, 45, 7}, {540, 375, 1},
                        {547, 376, 4}, {551, 380, 1}},
                 "event");
    // The two copies of the command string must match over all 161 bytes, length and padding
    // included, for the damaged record as well.
    EXPECT_EQ(Slice(e, 218, 161), Slice(e, 379, 161));
    EXPECT_EQ(e[5], 0);
    EXPECT_TRUE(AllZero(e, 541, 546));
    EXPECT_TRUE(AllZero(e, 552, 639));
  }
  ExpectStrings(Slice(events, 0, 640), ev, {{6, 1, 40}, {57, 52, 160}, {218, 213, 160}}, "event");
  EXPECT_EQ(events[2 * 640 + 6], 40);    // a length of 200 cut to 40
  EXPECT_EQ(events[2 * 640 + 218], 160); // 255 cut to 160

  // Servers: fields move; the web root comes from RootPath.
  Bytes servers = inst.Read("data/servers.dat");
  ASSERT_EQ(servers.size(), 384u);
  ExpectCopies(servers, sv, {{0, 0, 1}, {61, 61, 1}, {62, 62, 4}, {75, 73, 2}, {77, 75, 2},
                             {79, 77, 1}, {80, 78, 1}, {81, 79, 2}, {83, 84, 2}, {85, 86, 1},
                             {86, 92, 1}, {87, 81, 1}, {88, 82, 1}, {89, 83, 1}, {90, 87, 2},
                             {92, 89, 1}, {93, 90, 1}, {94, 91, 1}, {95, 93, 1}},
               "server");
  ExpectStrings(servers, sv, {{1, 1, 19}, {21, 21, 39}, {66, 66, 8}}, "server");
  EXPECT_EQ(GetString(servers, 96), "/bbs/webroot/");
  // The path has 13 characters, so with its length byte it ends at 109 and the rest of the record
  // is zero.
  EXPECT_TRUE(AllZero(servers, 96 + 14, 383));

  // The configuration record, and the version.
  Bytes config = inst.Read("virelo.dat");
  ASSERT_EQ(config.size(), 5282u);
  EXPECT_EQ(GetString(config, 0), "1.12 A39");
  EXPECT_EQ(U32(config, 13), 0u);
  // Both ends of each pair belong to the range that must be zero.
  for (auto [from, to] : {std::pair{1137, 1157}, {2586, 2795}, {4391, 4412}, {4414, 4435},
                          {4471, 4503}, {4639, 4645}, {4735, 4765}, {4883, 5281}})
    EXPECT_TRUE(AllZero(config, static_cast<std::size_t>(from), static_cast<std::size_t>(to))) << from;
  EXPECT_EQ(config[4525], 0);
  EXPECT_EQ(config[4727], 1);
  EXPECT_EQ(config[4728], 0);
  std::string s503 = GetString(config_before, 503);
  // Just the first 80 characters of the string at 503 fit into the field at 4558.
  EXPECT_EQ(GetString(config, 4558), s503.substr(0, 80));
  // Characters of 4558 past the copied length keep their bytes.
  EXPECT_EQ(Slice(config, 4559 + s503.size(), 80 - s503.size()),
            Slice(config_before, 4559 + s503.size(), 80 - s503.size()));
  // Bytes directly beside the cleared or set fields, such as 4413 between two cleared ranges; a
  // range one byte too long would change one of them.
  for (std::size_t keep : {4413u, 4436u, 4504u, 4526u, 4646u, 4729u, 4766u, 4882u})
    EXPECT_EQ(config[keep], config_before[keep]) << keep;

  // Nothing of the run is left behind.
  for (const auto& [name, entry] : inst.Snapshot())
    EXPECT_TRUE(name.find(".new") == std::string::npos && name.find(".upgrading") == std::string::npos &&
                name.find(".jnl") == std::string::npos)
        << name;
}

// Absent data files are no error: the run reports each one, goes on and still raises the version.
// With no servers.dat to convert, the leftover servers.new must be neither used nor removed.
TEST(UpgradeA37, MissingFilesAndStaleNewFiles) {
  Installation inst("1.12 A37");
  for (const char* name : {"users.dat", "fbases.dat", "mbases.dat", "servers.dat", "event.dat"})
    std::remove(inst.Data(name).c_str());
  inst.Write("data/servers.new", Bytes{1, 2, 3});  // from some earlier run
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  std::vector<std::string> lines = Lines(r.out);
  // The five data file lines are taken by position, after the eight lines that come before them in
  // the output.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 8, lines.begin() + 13),
            (std::vector<std::string>{"Updating User records to 1.12 : No database found",
                                      "Updating File Base records to 1.12 : No database found",
                                      "Updating Message Base records to 1.12 : No database found",
                                      "Updating Server records to 1.12 : File not found",
                                      "Updating Event records to 1.12 : File not found"}));
  EXPECT_FALSE(Exists(inst.Data("servers.dat")));
  EXPECT_EQ(inst.Read("data/servers.new"), (Bytes{1, 2, 3}));
  EXPECT_EQ(GetString(inst.Read("virelo.dat"), 0), "1.12 A39");
}

TEST(UpgradeA37, FailuresLeaveTheInstallationUnchanged) {
  struct Case {
    const char* name;
    // Applied to a fresh installation before the run. The first two cases put a directory where a
    // file is expected, which fails for root too, unlike a permission bit.
    std::function<void(const Installation&)> damage;
    const char* line;  // the line that reports it
    // Each is known from the tree as it stands: refused before the step begins.
    const char* last = "The upgrade was not started; nothing was changed.";
  };
  const Case kCases[] = {
      {"users.dat is a directory",
       [](const Installation& i) {
         // The file has to go first, because mkdir fails on a name that exists.
         std::remove(i.Data("users.dat").c_str());
         ::mkdir(i.Data("users.dat").c_str(), 0755);
       },
       "UNABLE TO READ data/users.dat: Is a directory"},
      {"event.new cannot be created",
       [](const Installation& i) { ::mkdir(i.Data("event.new").c_str(), 0755); },
       "UNABLE TO CREATE data/event.new: Is a directory"},
      {"virelo.dat is shorter than its record",
       [](const Installation& i) { i.Write("virelo.dat", Slice(i.Read("virelo.dat"), 0, 5281)); },
       "Updating Base configuration to 1.12 : VIRELO.DAT IS TOO SHORT: it holds 5,281 of the "
       "5,282 bytes of the configuration record"},
  };
  for (const Case& c : kCases) {
    Installation inst("1.12 A37");
    c.damage(inst);
    // Taken after the damage, so the comparison at the end shows only what the run itself changed.
    Tree before = inst.Snapshot();
    RunResult r = inst.Upgrade();
    EXPECT_EQ(r.exit_code, 2) << c.name;
    std::vector<std::string> lines = Lines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << c.name << "\n" << r.out;
    // Guards the index of the last line but one below.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "") << c.name;
    EXPECT_EQ(lines.back(), c.last) << c.name;
    EXPECT_EQ(r.out.find("Complete!"), std::string::npos) << c.name;
    // Not even the ".new" files of the conversions that ran stay behind.
    EXPECT_EQ(Diff(before, inst.Snapshot()), "") << c.name;
  }
}

TEST(UpgradeA37, ReplacedFilesKeepTheirPermissionsAndOwner) {
  Installation inst("1.12 A37");
  ::chmod(inst.Data("users.dat").c_str(), 0600);
  // Only root can give a file to another owner, so without it the test checks the modes alone.
  bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(inst.Data("users.dat").c_str(), 1234, 4321), 0);
  }
  ::chmod(inst.Path("virelo.dat").c_str(), 0640);
  RunResult r = inst.Upgrade();
  ASSERT_EQ(r.exit_code, 0) << r.out;
  struct stat st;
  ASSERT_EQ(::stat(inst.Data("users.dat").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. A newly created file would normally get its
  // mode from the umask and its owner from the running process, so 0600 and the foreign owner must
  // have been carried over.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (privileged) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  ASSERT_EQ(::stat(inst.Path("virelo.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
}  // namespace virelo::test
