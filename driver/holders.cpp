// Finding the files of the run that other processes hold open, and naming the processes.
#include "driver/holders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/sizes.h"
#include "commit/file_names.h"
#include "env/env.h"
#include "env/open_file.h"

namespace virelo {
namespace {

// How many of the files it could not test the warning names.
constexpr std::size_t kNamedUntested = 3;

// The files `paths` name, each once (by identity, the first path of each).
struct Files {
  std::vector<FileId> ids;
  std::map<FileId, std::string> names;
};

Files Identify(Env& env, const std::vector<std::string>& paths,
               const std::map<std::string, TestedFile>& tested) {
  Files files;
  for (const std::string& path : paths) {
    FileId id;
    if (auto it = tested.find(path); it != tested.end()) {
      id = it->second.file;
    } else {
      FileInfo info;
      // Only a regular file is ever opened, and leased: anything else at a name the run
      // reads or replaces is refused by its kind.
      if (path.find('\0') != std::string::npos || env.Stat(path, &info) < 0 || !info.is_regular) continue;
      id = FileId{info.device, info.inode};
    }
    if (files.names.emplace(id, path).second) files.ids.push_back(id);
  }
  return files;
}

// A write lease on a descriptor of the test's own, taken and released at once.
LeaseTest TestWithLease(Env& env, const std::string& path) {
  // The open does not wait for a lease another process holds on the file: that process
  // has it (EWOULDBLOCK).
  int fd = OpenToRead(env, path, NameOf::kInstallation);
  if (fd == -EWOULDBLOCK) return LeaseTest::kHeld;
  if (fd < 0) return LeaseTest::kUntested;
  LeaseTest test = TestOpenFile(env, fd);
  env.Close(fd);
  return test;
}

// The holders of `ids` other processes have, in the order of `ids`, each file's by
// process id; the result of OpenElsewhere.
int SortedHolders(Env& env, const std::vector<FileId>& ids, std::vector<Holder>* holders) {
  holders->clear();
  if (ids.empty()) return 0;
  int r = env.OpenElsewhere(ids, holders);
  if (r < 0) return r;
  std::map<FileId, std::size_t> order;
  for (std::size_t i = 0; i < ids.size(); ++i) order.emplace(ids[i], i);
  std::erase_if(*holders, [&](const Holder& h) { return order.count(h.file) == 0; });
  std::sort(holders->begin(), holders->end(), [&](const Holder& a, const Holder& b) {
    std::size_t pa = order[a.file], pb = order[b.file];
    return pa != pb ? pa < pb : a.pid < b.pid;
  });
  return r;
}

std::string Process(const Holder& h) {
  return "process " + std::to_string(h.pid) + " (" + h.command + ")";
}

}  // namespace

LeaseTest TestOpenFile(Env& env, int fd) {
  // The lease goes with the descriptor, closed at once: no release of its own.
  int r = env.TakeWriteLease(fd);
  return r == 0 ? LeaseTest::kFree : r == -EAGAIN ? LeaseTest::kHeld : LeaseTest::kUntested;
}

std::vector<std::string> PlannedFiles(const Plan& plan) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  auto add = [&](const std::string& path) {
    if (seen.insert(path).second) paths.push_back(path);
  };
  for (const PlannedStep& step : plan.steps) {
    for (const PlannedInput& in : step.inputs)
      if (in.probe.error != ENOENT) add(in.path());
    // A target that does not exist yet is passed over by HeldFiles.
    // The run log is the sysop's to read while the run goes (with less, tail -f).
    for (const PlannedTarget& target : step.targets)
      if (target.path != kRunLogName) add(target.path);
  }
  return paths;
}

std::string UntestedFilesText(std::uint64_t files, const std::string& first,
                              const std::string& reason, const char* work) {
  return "Unable to tell whether another program holds " + Count(files, "file", "files") + " open (" +
         first + ")" + reason + "; stop the BBS before the " + work + ".";
}

std::vector<Finding> HeldFiles(Env& env, const std::vector<std::string>& paths,
                               std::string* unchecked, const char* work,
                               const std::map<std::string, TestedFile>& tested) {
  unchecked->clear();
  Files files = Identify(env, paths, tested);
  // The search, only for the files the leases did not answer for, in the order of the
  // paths.
  std::set<FileId> held;
  std::vector<FileId> asked, untested;
  for (const FileId& id : files.ids) {
    const std::string& path = files.names[id];
    auto known = tested.find(path);
    switch (known != tested.end() ? known->second.test : TestWithLease(env, path)) {
      case LeaseTest::kFree: continue;
      case LeaseTest::kHeld: held.insert(id); break;
      case LeaseTest::kUntested: untested.push_back(id); break;
    }
    asked.push_back(id);
  }
  if (asked.empty()) return {};
  std::vector<Holder> holders;
  int r = SortedHolders(env, asked, &holders);
  std::string stop = "; stop the BBS before the " + std::string(work) + ".";
  std::vector<Finding> lines;
  auto held_by = [&](const std::string& path, std::string line, const Holder* h) {
    Finding f;
    f.kind = FindingKind::kHeldFile;
    f.paths = {path};
    f.line = std::move(line);
    if (h != nullptr) {
      f.pid = h->pid;
      f.process = h->command;
    }
    lines.push_back(std::move(f));
  };
  std::set<FileId> named;  // the files the search found a holder of
  // In the order of the paths, as the holders are sorted; a refused lease is a holder,
  // seen or not.
  std::size_t next = 0;
  for (const FileId& id : asked) {
    for (; next < holders.size() && holders[next].file == id; ++next) {
      held_by(files.names[id], files.names[id] + " is open in " + Process(holders[next]) + stop,
              &holders[next]);
      named.insert(id);
    }
    if (held.count(id) > 0 && named.count(id) == 0)
      held_by(files.names[id], files.names[id] + " is held open by a process this run cannot see" + stop,
              nullptr);
  }
  // The files neither test could answer for.
  std::vector<std::string> unknown;
  if (r != 0)
    for (const FileId& id : untested)
      if (named.count(id) == 0) unknown.push_back(files.names[id]);
  if (!unknown.empty()) {
    std::string some;
    for (std::size_t i = 0; i < unknown.size() && i < kNamedUntested; ++i)
      some += (i > 0 ? ", " : "") + unknown[i];
    if (unknown.size() > kNamedUntested) some += ", ...";
    std::string reason = r < 0 ? std::string(": ") + std::strerror(-r) : "";
    *unchecked = UntestedFilesText(unknown.size(), some, reason, work);
  }
  return lines;
}

std::vector<std::string> OpenedInputLines(Env& env, const std::vector<OpenedInput>& inputs,
                                          bool too_late) {
  std::vector<FileId> ids;
  for (const OpenedInput& in : inputs)
    if (std::find(ids.begin(), ids.end(), in.file) == ids.end()) ids.push_back(in.file);
  std::vector<Holder> holders;
  if (SortedHolders(env, ids, &holders) < 0) holders.clear();
  const std::string lost =
      " while its step replaced it; stop the BBS now: what it writes to the replaced file is lost.";
  std::vector<std::string> lines;
  for (const OpenedInput& in : inputs) {
    bool any = false;
    for (const Holder& h : holders) {
      if (h.file != in.file) continue;
      any = true;
      lines.push_back(too_late ? in.path + " was opened by " + Process(h) + lost
                               : in.path + " is open in " + Process(h) +
                                     "; stop the BBS before the upgrade.");
    }
    if (!any && too_late) lines.push_back(in.path + " was opened by another process" + lost);
  }
  return lines;
}

}  // namespace virelo
