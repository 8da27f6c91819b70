// steps/update_last_read.cpp - every message base's lastread records name their reader
// by UserId instead of by record number in "users.dat".
#include <optional>
#include <vector>

#include "records/last_read.h"
#include "records/msg_base.h"
#include "steps/step.h"
#include "steps/user_ids.h"
#include "support/record_reader.h"
#include "support/text.h"

namespace virelo {
namespace {

namespace mb = layout::msg_base_old;
namespace lr = layout::last_read;

}  // namespace

bool UpdateLastRead(Step& step) {
  Say(step, "Updating Lastread pointers: 1.10 -> 1.12 : ");
  RecordFile bases;
  IoStatus opened = OpenExistingFile(bases, BuildPath({step.data_path, "mbases.dat"}), mb::kSize);
  if (opened.code == kIoFileNotFound) {
    EndLine(step, "DONE");
    return true;
  }
  if (!opened.ok()) return Fail(step, IoFailure("UNABLE TO OPEN MBASES.DAT", opened));
  step.commit.inputs().Note(bases.path(), bases.descriptor());
  std::vector<std::string> paths;
  IoStatus read = ReadRecords(bases, mb::kSize, [&](ConstBytes base) {
    paths.push_back(BuildPath({LoadLString(base, mb::kPath.offset, mb::kPath.size - 1),
                               LoadLString(base, mb::kFileName.offset, mb::kFileName.size - 1),
                               ".jlr"}));
  });
  bases.Close();
  TakeIoResult();
  if (!read.ok()) return Fail(step, IoFailure("UNABLE TO READ MBASES.DAT", read));

  // "users.dat" is read when the first lastread record needs it.
  std::optional<std::vector<std::int32_t>> ids;
  step.progress.StartBases(paths.size());
  for (const std::string& path : paths) {
    step.progress.Advance();
    if (step.commit.Claims(path)) continue;  // another base named the same file
    std::vector<std::uint8_t> bytes;
    bool open_failed = false;
    IoStatus s = ReadWholeFile(path, &bytes, &open_failed, &step.commit.inputs());
    if (open_failed && s.code == kIoFileNotFound) continue;  // a base without lastread file
    if (!s.ok())
      return Fail(step, IoFailure((open_failed ? "UNABLE TO OPEN " : "UNABLE TO READ ") + path, s));

    std::size_t whole = bytes.size() / lr::kSize * lr::kSize;
    if (whole > 0 && !ids) {
      ids.emplace();
      Failure failure;
      if (ReadUserIds(step, true, &*ids, &failure) == UserIdsResult::kFailed)
        return Fail(step, failure);
    }
    // The table's place and length in locals: the stores into the records below could
    // otherwise be taken to change them, and they would be loaded again for every record.
    const std::int32_t* table = ids->data();
    const std::size_t users = ids->size();
    for (std::size_t at = 0; at < whole; at += lr::kSize) {
      Bytes record(bytes.data() + at, lr::kSize);
      auto number = static_cast<std::int32_t>(LoadLE32(record, lr::kUserId.offset));
      std::int32_t id = number >= 1 && static_cast<std::size_t>(number) <= users
                            ? table[static_cast<std::size_t>(number) - 1]
                            : -1;
      StoreLE32(record, lr::kUserId.offset, static_cast<std::uint32_t>(id));
    }
    // A trailing partial record keeps its bytes, as an in-place rewrite would.
    StagedFile* staged = StageOrFail(step, path, "UNABLE TO CREATE " + StagingNameFor(path));
    if (staged == nullptr) return false;
    staged->Append(bytes);
    s = staged->Finish();
    if (!s.ok()) return Fail(step, IoFailure("UNABLE TO WRITE " + staged->staged_path(), s));
    step.progress.Note(path, whole / lr::kSize, bytes.size() - whole, Trailing::kKept);
  }
  EndLine(step, "DONE");
  return true;
}

}  // namespace virelo
