// The entries an installation holds, from its header and its base lists.
#include "driver/held_entries.h"

#include "base/text.h"
#include "commit/file_names.h"
#include "driver/plan.h"
#include "steps/base_lists.h"

namespace virelo {

HeldNames HeldEntries(RunContext& run, const ConfigHeader& header) {
  Env& env = run.env;
  HeldNames held;
  held.root = RootDirectory(env);
  // Each entry with its staging name: a file of the sysop's own found there is one the
  // backup keeps and the restore puts back, staged beside it.
  auto hold = [&](const std::string& path) {
    if (path.find('\0') != std::string::npos) return;
    held.Add(env, path);
    if (std::string staged = StagingNameFor(path); !staged.empty()) {
      held.Add(env, staged);
      held.Add(env, RemovedStagingNameFor(staged));
    }
  };
  // Beside each stamp, the name of a reserve file a run may hold its room in.
  auto hold_stamp_beside = [&](const std::string& path) {
    hold(DirectoryPart(path) + kStampName);
    hold(DirectoryPart(path) + kReserveName);
  };
  hold(kConfigFileName);
  hold(kRunLogName);
  hold(kStampName);
  hold(kReserveName);
  std::string data_path = header.DataPath();
  for (const std::string& name : DataFileNames()) hold(BuildPath({data_path, name}));
  hold_stamp_beside(BuildPath({data_path, "x"}));
  for (ListLayout layout : {ListLayout::kOld, ListLayout::kNew}) {
    // The lengths this read cuts are not the run's to count.
    RunContext scratch{env, run.retry};
    BaseLists lists = ReadBaseLists(scratch, data_path, layout);
    for (const MsgBase& b : lists.msg.bases) {
      for (const char* ext : {".jlr", ".scn"}) hold(BuildPath({b.stem, ext}));
      hold_stamp_beside(b.stem);
    }
    for (const FileBase& b : lists.file.bases) {
      for (const char* ext : {".scn", ".dfx"}) hold(BuildPath({b.stem, ext}));
      hold_stamp_beside(b.stem);
    }
  }
  return held;
}

}  // namespace virelo
