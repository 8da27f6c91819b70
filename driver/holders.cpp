// Finding the processes that hold the run's files open.
#include "driver/holders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "base/sizes.h"
#include "env/env.h"

namespace virelo {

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
    for (const PlannedTarget& target : step.targets) add(target.path);
  }
  return paths;
}

std::string UnseenProcessesText(std::uint64_t processes, const char* work) {
  return "Unable to see the open files of " + Count(processes, "process", "processes") +
         " of other users; stop the BBS before the " + work + ".";
}

std::vector<std::string> HeldFiles(Env& env_ref, const std::vector<std::string>& paths,
                                   std::string* unchecked, const char* work) {
  unchecked->clear();
  Env* env = &env_ref;
  std::vector<FileId> files;
  std::map<FileId, std::string> names;  // the first path of each file
  for (const std::string& path : paths) {
    FileInfo info;
    if (path.find('\0') != std::string::npos || env->Stat(path, &info) < 0) continue;
    FileId id{info.device, info.inode};
    if (names.emplace(id, path).second) files.push_back(id);
  }
  std::vector<Holder> holders;
  int r = env->OpenElsewhere(files, &holders);
  if (r < 0) {
    *unchecked = std::string("Unable to tell whether another program holds a data file open: ") +
                 std::strerror(-r);
    return {};
  }
  if (r > 0)
    *unchecked = UnseenProcessesText(static_cast<std::uint64_t>(r), work);
  // In the order of the paths, each file's processes by their id.
  std::map<FileId, std::size_t> order;
  for (std::size_t i = 0; i < files.size(); ++i) order.emplace(files[i], i);
  std::sort(holders.begin(), holders.end(), [&](const Holder& a, const Holder& b) {
    auto place = [&](const FileId& id) {
      auto it = order.find(id);
      return it == order.end() ? files.size() : it->second;
    };
    std::size_t pa = place(a.file), pb = place(b.file);
    return pa != pb ? pa < pb : a.pid < b.pid;
  });
  std::vector<std::string> lines;
  for (const Holder& h : holders) {
    auto name = names.find(h.file);
    if (name == names.end()) continue;  // not a file that was asked about
    lines.push_back(name->second + " is open in process " + std::to_string(h.pid) + " (" +
                    h.command + "); stop the BBS before the " + work + ".");
  }
  return lines;
}

}  // namespace virelo
