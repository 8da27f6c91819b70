// steps/update_scan_settings.cpp - every message and file base's scan file gets one
// record per user of "users.dat", in user order, each starting with the user's UserId;
// the settings come from the user's old record where there is one, else from the
// base's defaults.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/dates.h"
#include "base/text.h"
#include "env/env.h"
#include "env/interrupt.h"
#include "env/record_reader.h"
#include "records/file_base.h"
#include "records/msg_base.h"
#include "records/scan.h"
#include "records/user.h"
#include "steps/base_lists.h"
#include "steps/step.h"
#include "steps/user_ids.h"

namespace virelo {
namespace {

namespace mb = layout::msg_base_old;
namespace fb = layout::file_base_old;

struct BaseScan {
  std::string old_path;    // ".scn"
  std::string new_path;    // its staging name: ".newscn"
  std::uint8_t defaults[2];
};

enum class OldScan { kRead, kMissing, kFailed };

// Reads a base's old scan file whole: each user's old record is then at hand without
// opening the file once per user.
OldScan ReadOldScan(Step& step, const std::string& path, FileBytes* bytes) {
  bool open_failed = false;
  IoStatus s = ReadWholeFile(step.env(), path, bytes, &open_failed, &step.commit.inputs());
  if (open_failed && s.code == kIoFileNotFound) return OldScan::kMissing;
  if (!s.ok()) {
    Fail(step, IoFailure((open_failed ? "UNABLE TO OPEN " : "UNABLE TO READ ") + path, s));
    return OldScan::kFailed;
  }
  return OldScan::kRead;
}

// `old` is the buffer every base's old scan file is read into.
template <bool kFileBase>
bool ConvertBase(Step& step, const BaseScan& base, const std::vector<std::int32_t>& ids,
                 FileBytes& old) {
  constexpr std::size_t kOld = kFileBase ? layout::file_scan_old::kSize
                                         : layout::msg_scan_old::kSize;
  constexpr std::size_t kNew = kFileBase ? layout::file_scan::kSize : layout::msg_scan::kSize;
  step.progress.Advance();
  if (step.commit.Claims(base.old_path)) return true;  // another base named the same file
  OldScan had = ReadOldScan(step, base.old_path, &old);
  if (had == OldScan::kFailed) return false;
  IoStatus created;
  Outcome obstacle;
  StagedFile* staged = step.commit.Stage(base.old_path, &created, &obstacle);
  if (staged == nullptr) {
    // Without an old scan file nothing is lost by passing the base over, unless the
    // device itself failed: then the step stops, to be run again when it works.
    bool device_failed = created.error == ENOSPC || created.error == EDQUOT || created.error == EIO;
    if (had == OldScan::kMissing && !device_failed && !Interrupted()) {
      EndLine(step, "CANNOT CREATE NEW SCAN FILE");
      return true;
    }
    if (obstacle) return Fail(step, *obstacle);
    return Fail(step, IoFailure("CANNOT CREATE NEW SCAN FILE " + base.new_path, created));
  }
  std::size_t old_records = old.size() / kOld;
  std::size_t with_prior = std::min(old_records, ids.size());
  // What follows the UserId in the record of a user without an old one. Such a user gets
  // the time of this base's conversion: the clock is read once per base, and only when
  // a user needs it.
  std::uint8_t fresh[kNew - 4] = {};
  if (with_prior < ids.size()) {
    if constexpr (kFileBase) {
      fresh[0] = base.defaults[0] == 2 ? 1 : base.defaults[0];
      StoreLE32(Bytes(fresh, sizeof fresh), 1, DosDateTimeAt(step.env().Now()));
    } else {
      fresh[0] = base.defaults[0];
      fresh[1] = base.defaults[1];
    }
  }
  // A message base whose default is 2 forces 2 on every user; otherwise the old setting
  // stays: (old & keep) | force.
  std::uint8_t keep[2], force[2];
  for (int i = 0; i < 2; ++i) {
    keep[i] = base.defaults[i] == 2 ? 0x00 : 0xFF;
    force[i] = base.defaults[i] == 2 ? 2 : 0;
  }
  // The records are built in the staged file's buffer, a run of users at a time.
  constexpr std::size_t kRun = (std::size_t{1} << 20) / kNew;
  for (std::size_t first = 0; first < ids.size(); first += kRun) {
    std::size_t end = first + std::min(kRun, ids.size() - first);
    std::uint8_t* record = staged->Reserve((end - first) * kNew).data();
    std::size_t n = first;
    for (; n < std::min(end, with_prior); ++n, record += kNew) {
      StoreLE32(Bytes(record, 4), 0, static_cast<std::uint32_t>(ids[n]));
      const std::uint8_t* prior = old.data() + n * kOld;
      if constexpr (kFileBase) {
        std::memcpy(record + 4, prior, kOld);  // Scan and ScanDate unchanged
      } else {
        record[4] = static_cast<std::uint8_t>((prior[0] & keep[0]) | force[0]);
        record[5] = static_cast<std::uint8_t>((prior[1] & keep[1]) | force[1]);
      }
    }
    for (; n < end; ++n, record += kNew) {
      StoreLE32(Bytes(record, 4), 0, static_cast<std::uint32_t>(ids[n]));
      std::memcpy(record + 4, fresh, sizeof fresh);
    }
    staged->Advance((end - first) * kNew);
  }
  IoStatus written = staged->Finish();
  if (!written.ok()) return Fail(step, IoFailure("UNABLE TO WRITE " + base.new_path, written));
  step.progress.Note(base.old_path, ids.size(), old.size() % kOld, Trailing::kDropped);
  return true;
}

std::string ScanPath(const std::string& stem) { return BuildPath({stem, ".scn"}); }

// The scan files a base list names. A missing list is named too: without it the step
// cannot be done.
template <typename Base, typename Make>
bool ScansOf(Step& step, const char* name, const BaseList<Base>& list, Make make,
             std::vector<BaseScan>* out) {
  if (!list.opened.ok()) return Fail(step, IoFailure("UNABLE TO OPEN " + UpperCase(name), list.opened, list.path));
  if (!list.read.ok()) return Fail(step, IoFailure("UNABLE TO READ " + UpperCase(name), list.read, list.path));
  step.commit.inputs().Note(list.path, list.as_read);
  for (const Base& base : list.bases) {
    std::string scn = ScanPath(base.stem);
    out->push_back(make(base, scn));
  }
  return true;
}

constexpr const char* kLabel = "Updating Msg/File scan settings to 1.12 : ";

}  // namespace

bool UpdateScanSettings(Step& step) {
  Say(step, kLabel);
  std::vector<std::int32_t> ids;
  Failure failure;
  switch (ReadUserIds(step, false, &ids, &failure)) {
    case UserIdsResult::kNotFound:  // no users: the step cannot be done, and says why
    case UserIdsResult::kFailed: return Fail(step, failure);
    case UserIdsResult::kRead: break;
  }
  std::vector<BaseScan> msg_bases, file_bases;
  auto msg_scan = [](const MsgBase& b, const std::string& scn) {
    return BaseScan{scn, StagingNameFor(scn), {b.scan1_default, b.scan2_default}};
  };
  auto file_scan = [](const FileBase& b, const std::string& scn) {
    return BaseScan{scn, StagingNameFor(scn), {b.scan_default, 0}};
  };
  if (!ScansOf(step, "mbases.dat", step.bases->msg, msg_scan, &msg_bases)) return false;
  if (!ScansOf(step, "fbases.dat", step.bases->file, file_scan, &file_bases)) return false;

  // Message bases first: a file that a message base and a file base both name is
  // converted as the message base's.
  step.progress.StartBases(msg_bases.size() + file_bases.size());
  FileBytes old;
  for (const BaseScan& base : msg_bases)
    if (!ConvertBase<false>(step, base, ids, old)) return false;
  for (const BaseScan& base : file_bases)
    if (!ConvertBase<true>(step, base, ids, old)) return false;
  EndLine(step, "OK");
  return true;
}

void DeclareScanSettings(const Installation& inst, Declarer& d) {
  std::string label = kLabel;
  const ProbedInput& users = d.Reads({BuildPath({inst.data_path, "users.dat"}),
                                      layout::user_old::kSize, label + "UNABLE TO OPEN USERS.DAT"});
  auto count = static_cast<std::uint64_t>(users.records());
  d.Reads({BuildPath({inst.data_path, "mbases.dat"}), mb::kSize, label + "UNABLE TO OPEN MBASES.DAT"});
  d.Reads({BuildPath({inst.data_path, "fbases.dat"}), fb::kSize, label + "UNABLE TO OPEN FBASES.DAT"});
  auto scan = [&](const std::string& stem, std::uint32_t old_size, std::uint32_t new_size) {
    std::string scn = ScanPath(stem);
    bool had = d.Reads({scn, old_size}).error != ENOENT;
    d.Writes({scn, count * new_size, !had});
  };
  for (const MsgBase& b : inst.bases->msg.bases)
    scan(b.stem, layout::msg_scan_old::kSize, layout::msg_scan::kSize);
  for (const FileBase& b : inst.bases->file.bases)
    scan(b.stem, layout::file_scan_old::kSize, layout::file_scan::kSize);
}

}  // namespace virelo
