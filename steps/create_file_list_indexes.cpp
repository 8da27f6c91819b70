// steps/create_file_list_indexes.cpp - gives every file base a name index: one CRC-64 of
// the upper-cased file name per file list entry, in list order.
#include "base/crc64.h"
#include "base/text.h"
#include "env/record_reader.h"
#include "env/retry.h"
#include "records/file_base.h"
#include "records/file_list.h"
#include "steps/base_lists.h"
#include "steps/step.h"

namespace virelo {
namespace {

namespace fb = layout::file_base_old;
namespace fl = layout::file_list;

std::string ListPath(const FileBase& base) { return BuildPath({base.stem, ".dir"}); }
std::string IndexPath(const FileBase& base) { return BuildPath({base.stem, ".dfx"}); }

// Builds one base's index. False when the step must stop.
bool IndexBase(Step& step, const FileBase& base) {
  std::string dir = ListPath(base);
  std::string dfx = IndexPath(base);
  step.progress.Advance();
  if (step.commit.Claims(dfx)) return true;  // another base named the same files
  // A file list at 16 times the sample size is 400 KB: one read takes it whole.
  RecordFile list(step.env());
  if (IoStatus s = OpenWithRetry(list, dir, fl::kSize, step.run.retry); !s.ok()) {
    if (s.code == kIoFileNotFound) return true;  // a base without file list
    return Fail(step, IoFailure("UNABLE TO OPEN " + dir, s));
  }
  step.commit.inputs().Note(dir, list.descriptor());
  StagedFile* index = StageOrFail(step, dfx, "UNABLE TO CREATE " + StagingNameFor(dfx));
  if (index == nullptr) return false;
  char upper[fl::kMaxName];
  constexpr std::size_t kKey = layout::file_index::kSize;
  std::uint64_t* cuts = &step.run.cut_lengths[dir];
  // A trailing partial entry is no entry.
  IoStatus read = ReadRecords(list, fl::kSize, [&](ConstBytes entry) {
    std::string_view name =
        LoadLString(entry, fl::kFileName.offset, fl::kMaxName, cuts);
    // Upper-cased as UpperCase does (ASCII letters only), without a string per entry.
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    }
    StoreLE64(index->Reserve(kKey), 0, StringCrc64(std::string_view(upper, name.size())));
    index->Advance(kKey);
  });
  list.Close();
  if (!read.ok()) return Fail(step, IoFailure("UNABLE TO READ " + dir, read));
  IoStatus written = index->Finish();
  if (!written.ok()) return Fail(step, IoFailure("UNABLE TO WRITE " + index->staged_path(), written));
  return true;
}

}  // namespace

bool CreateFileListIndexes(Step& step) {
  Say(step, "Creating filebase list indexes           : ");
  const BaseList<FileBase>& list = step.bases->file;
  if (!list.found && list.opened.code != kIoFileNotFound)
    return Fail(step, IoFailure("UNABLE TO OPEN FBASES.DAT", list.opened, list.path));
  if (list.found) step.commit.inputs().Note(list.path, list.as_read);
  step.progress.StartBases(list.bases.size());
  for (const FileBase& base : list.bases)
    if (!IndexBase(step, base)) return false;
  if (!list.read.ok()) return Fail(step, IoFailure("UNABLE TO READ FBASES.DAT", list.read, list.path));
  EndLine(step, "DONE");
  return true;
}

void DeclareFileListIndexes(const Installation& inst, Declarer& d) {
  d.Reads({BuildPath({inst.data_path, "fbases.dat"}), fb::kSize});
  for (const FileBase& base : inst.bases->file.bases) {
    const ProbedInput& in = d.Reads({ListPath(base), fl::kSize});
    if (in.found())
      d.Writes({IndexPath(base),
                static_cast<std::uint64_t>(in.records()) * layout::file_index::kSize});
  }
}

}  // namespace virelo
