// The names of the kinds of findings, as the JSON document and its schema spell them.
#include "driver/report.h"

namespace virelo {

// The switch names each kind and has no default, so a compiler that warns about unhandled
// enumerators can point out a kind added without a name. FindingJson writes these names as "kind",
// so changing one changes what a script matches on.
const char* FindingKindName(FindingKind kind) {
  switch (kind) {
    case FindingKind::kConfiguration: return "configuration";
    case FindingKind::kSettingPath: return "setting-path";
    case FindingKind::kMissingDirectory: return "missing-directory";
    case FindingKind::kMissingFile: return "missing-file";
    case FindingKind::kUnreadableFile: return "unreadable-file";
    case FindingKind::kNotAFile: return "not-a-file";
    case FindingKind::kNotReplaceable: return "not-replaceable";
    case FindingKind::kForeignStamp: return "foreign-stamp";
    case FindingKind::kRunLog: return "run-log";
    case FindingKind::kRoom: return "room";
    case FindingKind::kBackupDirectory: return "backup-directory";
    case FindingKind::kHeldFile: return "held-file";
    case FindingKind::kJournal: return "journal";
    case FindingKind::kRestore: return "restore";
    case FindingKind::kBusy: return "busy";
    case FindingKind::kVersion: return "version";
    case FindingKind::kUsage: return "usage";
    case FindingKind::kOther: return "other";
    case FindingKind::kDroppedBytes: return "dropped-bytes";
    case FindingKind::kCutLengths: return "cut-lengths";
    case FindingKind::kSharedDirectory: return "shared-directory";
    case FindingKind::kUnchecked: return "unchecked";
  }
  // Reached by a value that is no enumerator, such as a cast integer; it gets kOther's name.
  return "other";
}

// A kind not listed here counts as a problem. The default keeps the compiler quiet about a new
// warning kind, so add it here by hand.
bool IsWarning(FindingKind kind) {
  switch (kind) {
    case FindingKind::kDroppedBytes:
    case FindingKind::kCutLengths:
    case FindingKind::kSharedDirectory:
    case FindingKind::kUnchecked:
      return true;
    default:
      return false;
  }
}

}  // namespace virelo
