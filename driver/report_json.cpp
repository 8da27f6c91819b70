// Writes the report as one JSON document with nlohmann::json. Every text goes through
// Put (or Shown), which makes it well-formed UTF-8 before the library sees it: the
// library's dump() throws on any other, and its replacing handler would put U+FFFD in
// a file name silently. The fields keep the order they are written in.
#include "driver/report_json.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace virelo {

namespace {

using Json = nlohmann::ordered_json;

// A text that is well-formed UTF-8 whatever `text` holds.
std::string Shown(std::string_view text) { return JsonShownText(text); }

// Sets `key` to `text`, and `key`_bytes to its bytes where it is not well-formed.
void Put(Json& object, const std::string& key, std::string_view text) {
  object[key] = Shown(text);
  // The second field settles an ambiguity: a byte FF and the four typed characters \xFF look the
  // same in `key`. For the bytes 61 FF, `key` holds a\xFF and `key`_bytes holds 61ff; for the
  // typed characters there is no `key`_bytes.
  if (!IsUtf8(text)) object[key + "_bytes"] = JsonTextBytes(text);
}

// The same, null for "".
void PutOrNull(Json& object, const std::string& key, std::string_view text) {
  // The key is written even for an empty text, so a reader finds it in each document and needs no
  // test for its presence.
  if (text.empty()) {
    object[key] = nullptr;
    return;
  }
  Put(object, key, text);
}

// A path is an object and not a bare string, because an element of an array has no key of its own
// beside which the exact bytes could stand.
Json Path(std::string_view path) {
  Json p = Json::object();
  Put(p, "path", path);
  return p;
}

// Starting from Json::array() makes an empty list come out as [] and not as null.
Json Paths(const std::vector<std::string>& paths) {
  Json list = Json::array();
  for (const std::string& path : paths) list.push_back(Path(path));
  return list;
}

// Gives a value and not a field, so there is no place for exact bytes: a malformed byte shows here
// as its escape alone. Use PutOrNull where the exact bytes matter.
Json OrNull(std::string_view text) { return text.empty() ? Json(nullptr) : Json(Shown(text)); }

Json StepJson(const StepReport& step) {
  Json s = Json::object();
  s["from"] = Shown(step.from);
  s["to"] = Shown(step.to);
  s["outcome"] = Shown(step.outcome);
  s["written"] = Paths(step.written);
  s["kept"] = Paths(step.kept);
  s["removed"] = Paths(step.removed);
  PutOrNull(s, "failure", step.failure);
  return s;
}

Json FindingJson(const Finding& finding) {
  Json f = Json::object();
  f["kind"] = FindingKindName(finding.kind);
  f["paths"] = Paths(finding.paths);
  f["count"] = finding.count;
  Put(f, "line", finding.line);
  PutOrNull(f, "advice", finding.advice);
  PutOrNull(f, "owner", finding.owner);
  // The mode means something only together with an owner. Its default of 0 would otherwise read as
  // a directory that denies all access.
  if (finding.owner.empty()) {
    f["mode"] = nullptr;
  } else {
    char mode[8];
    // The mask keeps the nine permission bits and the setuid, setgid and sticky bits, so at most
    // four octal digits and the NUL go into the buffer. It is a string because JSON has no octal
    // numbers: 0755 would otherwise appear as 493.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(finding.mode & 07777));
    f["mode"] = mode;
  }
  f["pid"] = finding.pid == 0 ? Json(nullptr) : Json(finding.pid);
  // The name follows the pid: with pid 0 it is null even if the finding holds a name.
  PutOrNull(f, "process", finding.pid == 0 ? std::string_view() : finding.process);
  return f;
}

Json Findings(const std::vector<Finding>& findings) {
  Json list = Json::array();
  for (const Finding& finding : findings) list.push_back(FindingJson(finding));
  return list;
}

Json RoomJson(const SpaceReport& space) {
  Json r = Json::object();
  Put(r, "dirs", space.dirs);
  r["first_dir"] = space.first_dir.empty() ? Json(nullptr) : Path(space.first_dir);
  // step_to is a C string that may be null, and a string_view must not be built from a null
  // pointer, so the test comes first.
  r["step_to"] = space.step_to == nullptr ? Json(nullptr) : Json(Shown(space.step_to));
  r["backup_only"] = space.backup_only;
  r["bytes"] = space.bytes;
  r["inodes"] = space.inodes;
  r["metadata"] = space.metadata;
  r["metadata_margin"] = space.metadata_margin;
  r["freed"] = space.freed;
  // With an error set there are no free figures to show; null keeps a script from taking zeros for
  // a full filesystem.
  if (space.error != 0) {
    r["free"] = nullptr;
    r["error"] = std::strerror(space.error);
  } else {
    Json free = Json::object();
    free["bytes"] = space.free.bytes;
    // Null stands for a filesystem that sets no limit on inodes, which a count of 0 would turn
    // into one that has none left.
    free["inodes"] = space.free.inodes_limited ? Json(space.free.inodes) : Json(nullptr);
    free["metadata"] = space.free.metadata_reported ? Json(space.free.metadata_bytes) : Json(nullptr);
    r["free"] = free;
    r["error"] = nullptr;
  }
  // One filesystem can be short of several things at once, so this is a list, empty when nothing
  // is short.
  Json short_of = Json::array();
  if (space.ShortOfBytes()) short_of.push_back("bytes");
  if (space.ShortOfInodes()) short_of.push_back("inodes");
  if (space.ShortOfMetadata()) short_of.push_back("metadata");
  r["short_of"] = short_of;
  Json phases = Json::array();
  for (const PhaseRoom& phase : space.phases)
    phases.push_back({{"before_bytes", phase.before_bytes}, {"before_inodes", phase.before_inodes},
                      {"bytes", phase.bytes}, {"inodes", phase.inodes}});
  r["phases"] = phases;
  return r;
}

Json ReserveJson(const ReserveSite& site) {
  Json r = Json::object();
  r["dir"] = Path(site.dir);
  r["file"] = Path(site.Path());
  Put(r, "shown", site.shown);
  // The need is written even where holds_bytes is false, so read the two together: ReserveSites
  // clears that flag where room is memory and far more is free than needed.
  r["need"] = site.Need();
  r["margin"] = site.Margin();
  r["freed_first"] = site.freed_first;
  r["holds_inodes"] = site.holds_inodes;
  r["holds_bytes"] = site.holds_bytes;
  Json phases = Json::array();
  for (const ReservePhase& phase : site.phases)
    phases.push_back({{"held", phase.held}, {"writes", phase.writes}, {"margin", phase.margin},
                      {"inodes_held", phase.inodes_held}, {"inodes_made", phase.inodes_made}});
  r["phases"] = phases;
  return r;
}

Json BackupJson(const Report& report) {
  // The test is on the directory's name and not on the counts, so a backup that keeps nothing is
  // still an object with zeros.
  if (report.backup_dir.empty()) return nullptr;
  Json b = Json::object();
  b["dir"] = Path(report.backup_dir);
  b["kept"] = report.backup.kept;
  b["copies"] = report.backup.copies;
  b["kept_bytes"] = report.backup.kept_bytes;
  b["copy_bytes"] = report.backup.copy_bytes;
  return b;
}

}  // namespace

std::string JsonShownText(std::string_view text) {
  std::string shown;
  // A lower bound: each escaped byte grows to four characters, and the string then reallocates.
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    // A length of 0 means that no well-formed sequence begins at this byte.
    std::size_t n = Utf8SequenceAt(text, at);
    if (n > 0) {
      shown.append(text.substr(at, n));
      at += n;
      continue;
    }
    // Room for the backslash, the x, two digits and the NUL.
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
    shown.append(escaped);
    // Steps over one byte alone, so that a good character after a bad byte survives: C3 41 becomes
    // \xC3 and then A.
    ++at;
  }
  return shown;
}

std::string JsonTextBytes(std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(text.size() * 2);
  for (char c : text) {
    // Where char is signed, a byte from 80 up is negative and its shift would index before the
    // table. As unsigned, E9 gives 14 and 9, hence "e9".
    auto byte = static_cast<unsigned char>(c);
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0xF]);
  }
  return hex;
}

std::string ReportJson(const Report& report) {
  Json doc = Json::object();
  doc["format"] = kReportFormat;
  doc["tool"] = "virelo-upgrade";
  doc["tool_version"] = Shown(report.tool_version);
  doc["command"] = Shown(report.command);
  doc["version_before"] = OrNull(report.version_before);
  doc["version_after"] = OrNull(report.version_after);
  doc["target"] = OrNull(report.target);
  doc["verdict"] = Shown(report.verdict);
  doc["exit_code"] = report.exit_code;
  Json steps = Json::array();
  for (const StepReport& step : report.steps) steps.push_back(StepJson(step));
  doc["steps"] = steps;
  doc["problems"] = Findings(report.problems);
  doc["warnings"] = Findings(report.warnings);
  Json room = Json::array();
  for (const SpaceReport& space : report.room) room.push_back(RoomJson(space));
  doc["room"] = room;
  Json reserve = Json::array();
  for (const ReserveSite& site : report.reserve) reserve.push_back(ReserveJson(site));
  doc["reserve"] = reserve;
  doc["backup"] = BackupJson(report);
  doc["removed"] = Paths(report.removed);
  Json lines = Json::array();
  for (const std::string& line : report.lines) {
    // Each line is an object so that its exact bytes can stand beside it as text_bytes.
    Json l = Json::object();
    Put(l, "text", line);
    lines.push_back(l);
  }
  doc["lines"] = lines;
  // Every text above is well-formed: the strict handler, the library's default, has
  // nothing to throw on.
  return doc.dump(2) + "\n";
}

}  // namespace virelo
