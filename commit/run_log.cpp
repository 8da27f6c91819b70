// Reading and replacing the run log.
#include "commit/run_log.h"

#include <cerrno>

#include "commit/file_names.h"
#include "commit/staged_file.h"
#include "env/env.h"
#include "base/text.h"
#include "env/open_file.h"
#include "env/record_reader.h"

namespace virelo {

RunLogFound LookAtRunLog(Env& env) {
  FileInfo info;
  int r = env.Lstat(kRunLogName, &info);
  if (r == -ENOENT) return RunLogFound::kNone;
  if (r < 0) return RunLogFound::kOther;
  return info.is_regular && !info.is_link ? RunLogFound::kLog : RunLogFound::kOther;
}

Outcome ReadRunLog(Env& env, std::string* text) {
  text->clear();
  switch (LookAtRunLog(env)) {
    case RunLogFound::kNone: return std::nullopt;
    case RunLogFound::kOther:
      // Refused as at any of the tool's names, before anything opens it.
      if (std::optional<std::string> refused = KindRefusal(env, kRunLogName, NameOf::kTool))
        return Failure{*refused, 0, {}};
      return Failure{std::string("UNABLE TO READ ") + kRunLogName, 0, "it is not a regular file"};
    case RunLogFound::kLog: break;
  }
  std::vector<std::uint8_t> bytes;
  bool open_failed = false;
  IoStatus s = ReadWholeFile(env, kRunLogName, &bytes, &open_failed, nullptr, NameOf::kTool);
  if (!s.ok()) return IoFailure(std::string("UNABLE TO READ ") + kRunLogName, s);
  text->assign(bytes.begin(), bytes.end());
  return std::nullopt;
}

Outcome ReplaceRunLog(Env& env, std::string_view text) {
  StagedFile file(env, kRunLogStagingName, kRunLogName);
  // Owned as the log it replaces, as a step's commit replaces it; written whether or
  // not a signal stopped the run, whose end it records.
  IoStatus s = file.Create(StagedFile::Owner::kOfTargetToTheEnd);
  if (s.ok()) {
    file.Append(ConstBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    s = file.Finish(StagedFile::Flush::kFile);
  }
  if (s.ok()) s = file.Commit();
  if (!s.ok()) {
    Failure f = file.failure();
    file.Discard();
    return f;
  }
  if (int r = env.SyncDirectory(DirectoryOf(kRunLogName)); r < 0)
    return Failure{"UNABLE TO FLUSH DIRECTORY .", -r, {}};
  return std::nullopt;
}

}  // namespace virelo
