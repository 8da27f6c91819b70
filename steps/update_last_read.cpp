// steps/update_last_read.cpp - every message base's lastread records name their reader
// by UserId instead of by record number in "users.dat".
#include <optional>
#include <vector>

#include "base/text.h"
#include "env/record_reader.h"
#include "records/last_read.h"
#include "records/msg_base.h"
#include "records/user.h"
#include "steps/base_lists.h"
#include "steps/step.h"
#include "steps/user_ids.h"

namespace virelo {
namespace {

namespace lr = layout::last_read;

std::string LastReadPath(const MsgBase& base) { return BuildPath({base.stem, ".jlr"}); }

}  // namespace

bool UpdateLastRead(Step& step) {
  Say(step, "Updating Lastread pointers: 1.10 -> 1.12 : ");
  const BaseList<MsgBase>& list = step.bases->msg;
  if (list.opened.code == kIoFileNotFound) {
    EndLine(step, "DONE");
    return true;
  }
  if (!list.opened.ok()) return Fail(step, IoFailure("UNABLE TO OPEN MBASES.DAT", list.opened, list.path));
  if (!list.read.ok()) return Fail(step, IoFailure("UNABLE TO READ MBASES.DAT", list.read, list.path));
  step.commit.inputs().Note(list.path, list.as_read);

  // "users.dat" is read when the first lastread record needs it.
  std::optional<std::vector<std::int32_t>> ids;
  FileBytes bytes;  // one buffer for every base's file
  step.progress.StartBases(list.bases.size());
  for (const MsgBase& base : list.bases) {
    std::string path = LastReadPath(base);
    step.progress.Advance();
    if (step.commit.Claims(path)) continue;  // another base named the same file
    bool open_failed = false;
    IoStatus s = ReadWholeFile(step.env(), path, &bytes, &open_failed, &step.commit.inputs());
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
    const std::int32_t* table = ids ? ids->data() : nullptr;
    const std::size_t users = ids ? ids->size() : 0;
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

void DeclareLastRead(const Installation& inst, Declarer& d) {
  d.Reads({BuildPath({inst.data_path, "mbases.dat"}), layout::msg_base_old::kSize});
  bool records = false;
  for (const MsgBase& base : inst.bases->msg.bases) {
    std::string path = LastReadPath(base);
    InputDeclaration jlr{path, lr::kSize};
    jlr.keeps_trailing = true;
    const ProbedInput& in = d.Reads(jlr);
    if (!in.found()) continue;
    records = records || in.records() > 0;
    d.Writes({path, static_cast<std::uint64_t>(in.size)});
  }
  if (records) d.Reads({BuildPath({inst.data_path, "users.dat"}), layout::user_old::kSize});
}

}  // namespace virelo
