// The JSON document of a report, from reports filled by hand: every field where the
// schema and the manual page say, every kind of finding, verdict and outcome valid
// against doc/report.schema.json, and every text that is not UTF-8 carried whole in its
// _bytes field, never dropped, replaced or thrown on.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "driver/report_json.h"
#include "tests/report_schema.h"

namespace virelo::test {
namespace {

using Json = nlohmann::json;

// The parse throws on text that is not JSON, so a test that calls this also fails when the
// report's output is malformed, before any field is compared.
Json Parsed(const Report& report) { return Json::parse(ReportJson(report)); }

// Serves as a template too: other tests take this finding and overwrite its kind or its texts.
// Owner and mode stay unset here, which the first test expects to come out as null.
Finding HeldFile() {
  Finding f;
  f.kind = FindingKind::kHeldFile;
  f.paths = {"data/users.dat"};
  f.line = "data/users.dat is open in process 4242 (virelo)";
  f.advice = "Stop the BBS, then run virelo-upgrade again.";
  f.pid = 4242;
  f.process = "virelo";
  return f;
}

Finding NotReplaceable() {
  Finding f;
  f.kind = FindingKind::kNotReplaceable;
  f.paths = {"msgs", "files"};
  f.count = 2;
  f.line = "2 directories cannot be written in: msgs, files";
  f.owner = "bbs";
  // Octal, with the directory type in the high bits: 040755 is 040000 plus 0755, and the document
  // is expected to hold only "0755".
  f.mode = 040755;
  return f;
}

// The base the tests start from. It is built anew on each call, so a test may change its copy
// freely. Its texts are all UTF-8, it has no problems, and exit_code is left at its default, which
// the first test expects to be 0.
Report CompletedUpgrade() {
  Report r;
  r.tool_version = "1.1.0";
  r.command = "upgrade";
  r.version_before = "1.12 A37";
  r.version_after = "1.12 A39";
  r.target = "1.12 A39";
  r.verdict = "completed";
  // Filled by position: from, to, outcome, then the written, kept and removed lists, then the
  // failure. The three lists have one type, so reordering those members would still compile and
  // swap them; the differing paths let the first test notice.
  r.steps = {{"1.12 A37", "1.12 A39", "committed", {"data/users.dat", "virelo.dat"}, {"data/users.dat"},
              {"data/old.idx"}, ""}};
  Finding dropped;
  dropped.kind = FindingKind::kDroppedBytes;
  dropped.paths = {"data/events.dat"};
  dropped.count = 17;
  dropped.line = "17 bytes after the last whole record of data/events.dat are left out";
  r.warnings = {dropped};
  SpaceReport room;
  room.dirs = "., data";
  room.bytes = 8192;
  room.inodes = 4;
  room.step_to = "1.12 A39";
  // Well above the need of 8192 bytes and 4 inodes, so short_of is expected empty. The refused run
  // below lowers the bytes to 10, under 8192, and expects "bytes" there.
  room.free.bytes = 1 << 20;
  room.free.inodes = 100;
  room.first_dir = "data";
  room.phases = {{0, 0, 8192, 4}};
  r.room = {room};
  ReserveSite site;
  site.dir = "data";
  site.shown = "., data";
  site.phases = {{8192, 4096, 1024, 2, 1}};
  r.reserve = {site};
  r.backup_dir = "../bk";
  r.backup = {1, 0, 0, 4096};
  r.removed = {"data/users.dat.virelo-new"};
  r.lines = {"Upgrading data files from v1.12 A37 to v1.12 A39.", "Complete!"};
  return r;
}

TEST(ReportJson, EveryFieldOfAFilledReport) {
  Report report = CompletedUpgrade();
  Json doc = Parsed(report);
  EXPECT_EQ(doc["format"], kReportFormat);
  EXPECT_EQ(doc["tool"], "virelo-upgrade");
  EXPECT_EQ(doc["tool_version"], "1.1.0");
  EXPECT_EQ(doc["command"], "upgrade");
  EXPECT_EQ(doc["version_before"], "1.12 A37");
  EXPECT_EQ(doc["version_after"], "1.12 A39");
  EXPECT_EQ(doc["verdict"], "completed");
  EXPECT_EQ(doc["exit_code"], 0);
  ASSERT_EQ(doc["steps"].size(), 1u);
  EXPECT_EQ(doc["steps"][0]["outcome"], "committed");
  EXPECT_EQ(doc["steps"][0]["written"][1]["path"], "virelo.dat");
  EXPECT_EQ(doc["steps"][0]["kept"][0]["path"], "data/users.dat");
  EXPECT_FALSE(doc["steps"][0]["kept"][0].contains("path_bytes"));
  EXPECT_EQ(doc["steps"][0]["removed"][0]["path"], "data/old.idx");
  // The step's failure is an empty string in the report; an empty text that means "none" is
  // written as null, not as "". The warning's advice, never set, follows the same rule.
  EXPECT_EQ(doc["steps"][0]["failure"], nullptr);
  EXPECT_EQ(doc["warnings"][0]["kind"], "dropped-bytes");
  EXPECT_EQ(doc["warnings"][0]["count"], 17);
  EXPECT_EQ(doc["warnings"][0]["advice"], nullptr);
  EXPECT_EQ(doc["room"][0]["free"]["bytes"], 1 << 20);
  EXPECT_EQ(doc["room"][0]["short_of"], Json::array());
  EXPECT_EQ(doc["room"][0]["first_dir"]["path"], "data");
  // Path and need are worked out by the site's own methods, so the document is held to their
  // results and not to literals that would repeat the calculation.
  EXPECT_EQ(doc["reserve"][0]["file"]["path"], report.reserve[0].Path());
  EXPECT_EQ(doc["reserve"][0]["need"], report.reserve[0].Need());
  EXPECT_EQ(doc["backup"]["dir"]["path"], "../bk");
  EXPECT_EQ(doc["backup"]["kept_bytes"], 4096);
  EXPECT_EQ(doc["removed"][0]["path"], "data/users.dat.virelo-new");
  EXPECT_EQ(doc["lines"][1]["text"], "Complete!");

  // A refused run: what its problems' advice needs, no backup, a filesystem short of
  // room and one whose room could not be asked.
  report.verdict = "refused";
  report.exit_code = 2;
  report.steps[0].outcome = "not run";
  // Clearing the directory alone must turn the whole backup object into null, even though the
  // counts in report.backup are still filled.
  report.backup_dir.clear();
  report.problems = {HeldFile(), NotReplaceable()};
  report.room[0].free.bytes = 10;
  // A filesystem without an inode limit has no number to give: free.inodes becomes null, and
  // inodes must not appear in short_of.
  report.room[0].free.inodes_limited = false;
  SpaceReport unasked;
  unasked.dirs = "../bk";
  // A nonzero error means the room is unknown, so free as a whole is null and the error's text
  // stands in its own field.
  unasked.error = EIO;
  unasked.backup_only = true;
  report.room.push_back(unasked);
  doc = Parsed(report);
  EXPECT_EQ(doc["exit_code"], 2);
  EXPECT_EQ(doc["backup"], nullptr);
  const Json& held = doc["problems"][0];
  EXPECT_EQ(held["kind"], "held-file");
  EXPECT_EQ(held["pid"], 4242);
  EXPECT_EQ(held["process"], "virelo");
  EXPECT_EQ(held["owner"], nullptr);
  EXPECT_EQ(held["mode"], nullptr);
  EXPECT_EQ(held["advice"], "Stop the BBS, then run virelo-upgrade again.");
  const Json& dirs = doc["problems"][1];
  EXPECT_EQ(dirs["owner"], "bbs");
  EXPECT_EQ(dirs["mode"], "0755");  // the permission bits, without the file type
  EXPECT_EQ(dirs["pid"], nullptr);
  EXPECT_EQ(dirs["paths"][1]["path"], "files");
  EXPECT_EQ(doc["room"][0]["short_of"], Json::array({"bytes"}));
  EXPECT_EQ(doc["room"][0]["free"]["inodes"], nullptr);
  EXPECT_EQ(doc["room"][1]["free"], nullptr);
  EXPECT_EQ(doc["room"][1]["error"], std::strerror(EIO));
  EXPECT_EQ(doc["room"][1]["step_to"], nullptr);

  // The completed report is built again because `report` has become the refused one; one validator
  // run then covers both forms.
  EXPECT_EQ(SchemaFaults({ReportJson(CompletedUpgrade()), ReportJson(report)}), "");
}

// Every kind of finding the tool has, by its name, from 0 up while the names are not
// the fallback's.
std::vector<FindingKind> AllKinds() {
  std::vector<FindingKind> kinds;
  // The loop has no upper bound and relies on the kinds being numbered without gaps. kOther is
  // itself named "other", so it is let through by value; the first different value with that name
  // ends the loop.
  for (int i = 0;; ++i) {
    auto kind = static_cast<FindingKind>(i);
    if (kind != FindingKind::kOther && std::string(FindingKindName(kind)) == "other") break;
    kinds.push_back(kind);
  }
  return kinds;
}

TEST(ReportJson, EveryKindVerdictAndOutcomeIsTheSchemas) {
  std::vector<FindingKind> kinds = AllKinds();
  // Guards against a loop that ended early, which would leave the checks below with few kinds to
  // look at.
  ASSERT_GT(kinds.size(), 20u);
  // The schema names every kind, each as a problem or as a warning as the tool has it.
  Json schema = Json::parse(ReportSchemaText());
  std::set<std::string> problems, warnings;
  for (const Json& k : schema["$defs"]["problem"]["properties"]["kind"]["enum"]) problems.insert(k);
  for (const Json& k : schema["$defs"]["warning"]["properties"]["kind"]["enum"]) warnings.insert(k);
  std::vector<std::string> documents;
  Report report = CompletedUpgrade();
  for (FindingKind kind : kinds) {
    std::string name = FindingKindName(kind);
    EXPECT_EQ((IsWarning(kind) ? warnings : problems).count(name), 1u) << name;
    EXPECT_EQ((IsWarning(kind) ? problems : warnings).count(name), 0u) << name;
    Finding f = HeldFile();
    f.kind = kind;
    (IsWarning(kind) ? report.warnings : report.problems).push_back(f);
  }
  // Closes the other direction. The loop showed that each kind is in exactly one set; a name that
  // only the schema has would make the sum larger than the number of kinds.
  EXPECT_EQ(problems.size() + warnings.size(), kinds.size());
  documents.push_back(ReportJson(report));
  const char* kCommands[] = {"upgrade", "check", "restore", "check-restore"};
  const char* kVerdicts[] = {"can run", "cannot run", "nothing to do", "completed",
                             "stopped", "interrupted", "refused"};
  const char* kOutcomes[] = {"would run", "committed", "failed", "interrupted", "pending", "not run"};
  // Left nearly empty, so the schema is also tried on reports without steps, findings or backup.
  // It is reused, not reset: 4 commands by 7 verdicts give 28 documents, and the steps added
  // afterwards go with the last pair.
  Report each;
  each.tool_version = "1.1.0";
  for (const char* command : kCommands)
    for (const char* verdict : kVerdicts) {
      each.command = command;
      each.verdict = verdict;
      documents.push_back(ReportJson(each));
    }
  for (const char* outcome : kOutcomes) each.steps.push_back({"1.12 A3", "1.12 A19", outcome, {}, {}, {}, ""});
  // Gives one step a failure text while the other five keep null, so a single document tries both
  // forms of the field.
  each.steps.back().failure = "UNABLE TO CONVERT data/theme.dat: Input/output error";
  documents.push_back(ReportJson(each));
  EXPECT_EQ(SchemaFaults(documents), "");
}

TEST(ReportJson, TheSchemaRefusesWhatTheToolNeverWrites) {
  Json good = Parsed(CompletedUpgrade());
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  };
  const std::vector<Case> kCases = {
      {"no exit code", [](Json& d) { d.erase("exit_code"); }},
      {"a kind of warning among the problems",
       [](Json& d) { d["problems"] = d["warnings"]; }},
      {"an unknown verdict", [](Json& d) { d["verdict"] = "done"; }},
      {"bytes in upper-case hex", [](Json& d) { d["removed"][0]["path_bytes"] = "FF"; }},
      {"a field the form does not have", [](Json& d) { d["steps"][0]["size"] = 1; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so a document carries one fault and a refusal can't be owed to
    // an earlier case.
    Json spoilt = good;
    c.spoil(spoilt);
    EXPECT_NE(SchemaFaults({spoilt.dump()}), "");
  }
}

// Texts well-formed and not: the bytes that begin no sequence of each kind (a
// continuation byte alone, C0/C1 and F5..FF, overlong forms, surrogates, past U+10FFFF,
// a sequence cut short), between others that do.
struct TextCase {
  std::string text;
  bool utf8;
  std::string shown;  // what the field itself holds
};
// In "cut \xE2\x82" the E2 opens a sequence of three bytes but only two are there, so both are
// shown as escapes. Text holding a NUL is given with its length, since a plain literal would end
// at it. An escape and the same characters typed literally look alike in the field; only the
// presence of _bytes tells them apart.
const std::vector<TextCase> kTexts = {
    {"data/users.dat", true, "data/users.dat"},
    {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", true, "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
    {std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"back\\xFF", true, "back\\xFF"},  // looks escaped, is not: no _bytes
    {"bk\xFF", false, "bk\\xFF"},
    {"\x80x", false, "\\x80x"},
    {"\xC0\x80", false, "\\xC0\\x80"},
    {"\xC1\xBF", false, "\\xC1\\xBF"},
    {"\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},
    {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
    {"\xF0\x8F\xBF\xBF", false, "\\xF0\\x8F\\xBF\\xBF"},
    {"\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
    {"\xF5\xFE", false, "\\xF5\\xFE"},
    {"cut \xE2\x82", false, "cut \\xE2\\x82"},
    {"\xE2\x82\xAC\xE2\x82", false, "\xE2\x82\xAC\\xE2\\x82"},
};

TEST(ReportJson, TextThatIsNotUtf8IsCarriedByItsBytes) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(JsonTextBytes(c.text));
    EXPECT_EQ(IsUtf8(c.text), c.utf8);
    Report r = CompletedUpgrade();
    r.backup_dir = c.text;
    r.steps[0].written = {c.text};
    r.steps[0].failure = c.text;
    r.removed = {c.text};
    r.lines = {c.text};
    r.room[0].dirs = c.text;
    r.reserve[0].shown = c.text;
    Finding f = HeldFile();
    f.paths = {c.text};
    f.line = c.text;
    f.advice = c.text;
    f.process = c.text;
    f.owner = c.text;
    r.problems = {f};
    std::string text = ReportJson(r);
    // Asserted before the parse, which throws on ill-formed UTF-8 and would hide which rule was
    // broken.
    ASSERT_TRUE(IsUtf8(text));
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);  // no U+FFFD
    Json doc = Json::parse(text);
    const Json& p = doc["problems"][0];
    // Each pair is the object that holds the field and the field's name, because _bytes stands
    // beside the field in the same object. The pointers reach into doc, which must stay unchanged
    // while they are used.
    const std::vector<std::pair<const Json*, std::string>> fields = {
        {&doc["backup"]["dir"], "path"}, {&doc["steps"][0]["written"][0], "path"},
        {&doc["removed"][0], "path"},    {&doc["lines"][0], "text"},
        {&doc["steps"][0], "failure"},
        {&doc["room"][0], "dirs"},       {&doc["reserve"][0], "shown"},
        {&p["paths"][0], "path"},        {&p, "line"},
        {&p, "advice"},                  {&p, "process"},
        {&p, "owner"}};
    for (const auto& [object, key] : fields) {
      SCOPED_TRACE(key);
      EXPECT_EQ(object->at(key), c.shown);
      EXPECT_EQ(object->contains(key + "_bytes"), !c.utf8);
      // For "bk\xFF" the field shows the six characters bk\xFF, while path_bytes holds 626bff,
      // which decodes to the original three bytes.
      EXPECT_EQ(Decoded(*object, key), c.text);
    }
  }
}

TEST(ReportJson, EveryByteOfAPathRoundTrips) {
  Report r = CompletedUpgrade();
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The NUL gets an entry of its own, as the long string starts at byte 1. With the 256 strings
  // added next, each an "x" and one byte, the list has 259 entries; those ending in 0x80 or above
  // are not UTF-8.
  r.removed = {all, std::string(1, '\0'), std::string(1, '\xFF')};
  for (int b = 0; b < 256; ++b) r.removed.push_back("x" + std::string(1, static_cast<char>(b)));
  std::string text;
  // The JSON library's dump throws by default on a string that is not UTF-8, so a path passed to
  // it unescaped would fail here.
  ASSERT_NO_THROW(text = ReportJson(r));
  Json doc = Json::parse(text);
  // The sizes must agree before the entries are compared by index; a dropped or merged path would
  // shift those after it.
  ASSERT_EQ(doc["removed"].size(), r.removed.size());
  for (std::size_t i = 0; i < r.removed.size(); ++i)
    EXPECT_EQ(Decoded(doc["removed"][i], "path"), r.removed[i]) << i;
  EXPECT_EQ(SchemaFaults({text}), "");
}

}  // namespace
}  // namespace virelo::test
