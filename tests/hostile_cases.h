// The table of damaged installations that hostile_test runs at every start version, and
// that refuse_first_test crosses with the start versions to hold a refused run to an
// unchanged tree and to its preview.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>

#include "tests/e2e_util.h"

namespace virelo::test {

// Each case pairs a name with a function that damages a sample installation on disk before an
// upgrade runs on it. The broad cases go through ForEachDataFile, which puts one byte
// transformation on the listed files; the others patch string fields or rearrange directories. The
// list leaves out virelo.dat, so the configuration stays as laid unless a case rewrites it.
inline const char* const kHostileDataFiles[] = {"users.dat", "mbases.dat", "fbases.dat", "event.dat",
                                                "servers.dat", "groups_g.dat", "groups_f.dat", "theme.dat",
                                                "filebase0.dir", "filebase0.scn"};

// Rewrites every data file of the sample that exists with `f` of its bytes.
inline void ForEachDataFile(const Installation& inst, const std::function<Bytes(const Bytes&)>& f) {
  // A file the installation does not have stays absent: the damage changes what is there and adds
  // nothing.
  for (const char* name : kHostileDataFiles)
    if (Exists(inst.Data(name))) inst.Write("data/" + std::string(name), f(inst.Read("data/" + std::string(name))));
  for (const char* name : {"msgs/msgbase0.jlr", "msgs/msgbase0.scn"})
    if (Exists(inst.Path(name))) inst.Write(name, f(inst.Read(name)));
}

struct HostileCase {
  const char* name;
  std::function<void(const Installation&)> damage;
};

inline const HostileCase kHostileCases[] = {
    {"empty files", [](const Installation& i) { ForEachDataFile(i, [](const Bytes&) { return Bytes{}; }); }},
    {"one-byte files", [](const Installation& i) { ForEachDataFile(i, [](const Bytes&) { return Bytes{7}; }); }},
    {"partial records",
     [](const Installation& i) {
       // Only the last byte goes, so a file of whole records ends in a short one: 242 bytes become
       // 241. Files of 0 or 1 byte stay as they are.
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
       // 5 + 74 + 1 = 80 characters, closing slash included. The directory must exist before the
       // renames into it.
       std::string data = "data/" + std::string(74, 'd') + "/";
       ASSERT_EQ(data.size(), 80u);
       ASSERT_EQ(::mkdir(i.Path(data).c_str(), 0755), 0);
       for (const char* name : kHostileDataFiles)
         if (Exists(i.Data(name))) std::rename(i.Data(name).c_str(), i.Path(data + name).c_str());
       Bytes config = i.Read("virelo.dat");
       PutString(config, 98, data);
       PutString(config, 17, std::string(80, 'r'));
       i.Write("virelo.dat", config);
     }},
    {"data files that are directories",
     [](const Installation& i) {
       for (const char* name : {"mbases.dat", "theme.dat", "groups_g.dat"}) {
         // mkdir fails on a name already taken, so the file goes first; where there was none, the
         // directory is still made.
         std::remove(i.Data(name).c_str());
         ::mkdir(i.Data(name).c_str(), 0755);
       }
     }},
};

}  // namespace virelo::test
