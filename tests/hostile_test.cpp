// Hostile installations: empty and one-byte files, partial records, every length byte
// 255, long and odd paths, names with bytes above 127, data files that are directories.
// Each gives a defined result and a clear last line, never a crash. And two runs at once
// on one installation: one upgrades, the other changes nothing.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "tests/e2e_util.h"

namespace virelo::test {
namespace {

const char* const kDataFiles[] = {"users.dat", "mbases.dat", "fbases.dat", "event.dat",
                                  "servers.dat", "groups_g.dat", "groups_f.dat", "theme.dat",
                                  "filebase0.dir", "filebase0.scn"};
const char* const kVersions[] = {"1.10 A11", "1.12 A3", "1.12 A19", "1.12 A37"};

void ForEachDataFile(const Installation& inst, const std::function<Bytes(const Bytes&)>& f) {
  for (const char* name : kDataFiles)
    if (Exists(inst.Data(name))) inst.Write("data/" + std::string(name), f(inst.Read("data/" + std::string(name))));
  for (const char* name : {"msgs/msgbase0.jlr", "msgs/msgbase0.scn"})
    if (Exists(inst.Path(name))) inst.Write(name, f(inst.Read(name)));
}

struct Case {
  const char* name;
  std::function<void(const Installation&)> damage;
};

const Case kCases[] = {
    {"empty files", [](const Installation& i) { ForEachDataFile(i, [](const Bytes&) { return Bytes{}; }); }},
    {"one-byte files", [](const Installation& i) { ForEachDataFile(i, [](const Bytes&) { return Bytes{7}; }); }},
    {"partial records",
     [](const Installation& i) {
       ForEachDataFile(i, [](const Bytes& b) { return b.size() > 1 ? Slice(b, 0, b.size() - 1) : b; });
     }},
    {"every length byte 255",
     [](const Installation& i) { ForEachDataFile(i, [](const Bytes& b) { return Bytes(b.size(), 0xFF); }); }},
    {"names with bytes above 127",
     [](const Installation& i) {
       Bytes fb = i.Read("data/fbases.dat");
       PutString(fb, 104, "\xE4\xF6\xFC");
       i.Write("data/fbases.dat", fb);
       i.Write("data/\xE4\xF6\xFC.dir", Record(121 * 2));
     }},
    {"a base Path without its trailing slash",
     [](const Installation& i) {
       Bytes mb = i.Read("data/mbases.dat");
       PutString(mb, 157, "msgs");
       i.Write("data/mbases.dat", mb);
     }},
    {"the longest DataPath",
     [](const Installation& i) {
       std::string data = "data/" + std::string(74, 'd') + "/";
       ASSERT_EQ(data.size(), 80u);
       ASSERT_EQ(::mkdir(i.Path(data).c_str(), 0755), 0);
       for (const char* name : kDataFiles)
         if (Exists(i.Data(name))) std::rename(i.Data(name).c_str(), i.Path(data + name).c_str());
       Bytes config = i.Read("virelo.dat");
       PutString(config, 98, data);
       PutString(config, 17, std::string(80, 'r'));
       i.Write("virelo.dat", config);
     }},
    {"data files that are directories",
     [](const Installation& i) {
       for (const char* name : {"mbases.dat", "theme.dat", "groups_g.dat"}) {
         std::remove(i.Data(name).c_str());
         ::mkdir(i.Data(name).c_str(), 0755);
       }
     }},
};

const char* const kEndings[] = {
    "      additional steps depending on the version you are upgrading from.",
    "The upgrade stopped; the data files remain at version v",
    "The upgrade was not started; nothing was changed.",
};

TEST(Hostile, EveryInstallationGivesADefinedResult) {
  int runs = 0;
  for (const Case& c : kCases) {
    for (const char* version : kVersions) {
      Installation inst(version);
      c.damage(inst);
      RunResult r = inst.Upgrade();
      ++runs;
      std::string where = std::string(c.name) + " at " + version;
      ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 2) << where << ": exit " << r.exit_code << "\n" << r.out;
      std::string last = Lines(r.out).back();
      bool known = false;
      for (const char* e : kEndings) known = known || last.rfind(e, 0) == 0;
      EXPECT_TRUE(known) << where << ": " << last;
      if (r.exit_code == 0) {
        EXPECT_EQ(GetString(inst.Read("virelo.dat"), 0), "1.12 A39") << where;
        // A second run finds nothing to do.
        EXPECT_EQ(Lines(inst.Upgrade().out).back(), "No actions to take, your data files are up to date");
      }
    }
  }
  std::printf("[ hostile ] %d installations\n", runs);
}

TEST(Concurrency, ARunStartedDuringAnotherChangesNothing) {
  Installation ref("1.10 A11");
  ASSERT_EQ(ref.Upgrade().exit_code, 0);
  Tree expected = ref.Snapshot();

  Installation inst("1.10 A11");
  RunResult first, second;
  std::thread a([&] {
    first = test::Run(UpgradeBinary(), inst.root(),
                {"LD_PRELOAD=" + CrashShim(), "VIRELO_FAKE_TIME=1700000000", "TZ=UTC",
                 "VIRELO_PAUSE_AT=3", "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  second = inst.Upgrade();
  a.join();
  EXPECT_EQ(first.exit_code, 0) << first.out;
  EXPECT_NE(first.out.find("Complete!"), std::string::npos);
  EXPECT_EQ(second.exit_code, 2) << second.out;
  EXPECT_EQ(Lines(second.out).back(), "Another upgrade is running on this installation; nothing was changed.");
  EXPECT_EQ(Diff(expected, inst.Snapshot()), "");
}

TEST(Concurrency, TwoRunsStartedTogetherUpgradeOnce) {
  Installation ref("1.10 A11");
  ASSERT_EQ(ref.Upgrade().exit_code, 0);
  Tree expected = ref.Snapshot();
  for (int round = 0; round < 5; ++round) {
    Installation inst("1.10 A11");
    RunResult a, b;
    std::thread ta([&] { a = inst.Upgrade(); });
    std::thread tb([&] { b = inst.Upgrade(); });
    ta.join();
    tb.join();
    int completed = 0;
    for (const RunResult* r : {&a, &b}) {
      std::string last = Lines(r->out).back();
      if (r->out.find("Complete!") != std::string::npos) {
        ++completed;
        EXPECT_EQ(r->exit_code, 0);
      } else if (r->exit_code == 2) {
        EXPECT_EQ(last, "Another upgrade is running on this installation; nothing was changed.");
      } else {
        // Started after the other one had finished.
        EXPECT_EQ(last, "No actions to take, your data files are up to date");
      }
    }
    EXPECT_EQ(completed, 1) << a.out << b.out;
    EXPECT_EQ(Diff(expected, inst.Snapshot()), "") << "round " << round;
  }
}

}  // namespace
}  // namespace virelo::test
