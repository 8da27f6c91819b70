// --json end to end, on the real binary: the document of a completed run, of its
// preview, of refusals (before the run opens anything and after it has read the
// installation), of a run stopped after a committed step and of one stopped by a signal,
// of a restore and its preview, each valid against doc/report.schema.json; its lines are
// those the run prints without --json, and a directory named with a byte that is not
// UTF-8 comes back whole from the document.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "tests/e2e_util.h"
#include "tests/holding_process.h"
#include "tests/report_schema.h"

namespace virelo::test {
namespace {

using Json = nlohmann::json;

std::vector<std::string> DocumentLines(const Json& doc) {
  std::vector<std::string> lines;
  for (const Json& line : doc.at("lines")) lines.push_back(Decoded(line, "text"));
  return lines;
}

// The lines but what changes from one run to the next: the room a filesystem has free,
// which other processes change, and the id of a process.
std::vector<std::string> Steady(const std::vector<std::string>& lines) {
  static const std::regex kProcess("process [0-9]+");
  std::vector<std::string> steady;
  for (const std::string& line : lines)
    if (line.find(" free") == std::string::npos) steady.push_back(std::regex_replace(line, kProcess, "process N"));
  return steady;
}

// One run with --json and, on a twin of its installation, the same run without it.
struct JsonRun {
  SplitRunResult text;  // without --json
  SplitRunResult json;  // with it
  Json doc;
};

// Every document the test made, for one check against the schema at its end.
class JsonOutput : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(SchemaFaults(documents_), ""); }

  // Runs the binary with `args` and --json in `cwd`, keeps its document and checks what
  // every document must hold: the run's exit code, and standard output that is the
  // document alone.
  Json Document(const std::string& cwd, std::vector<std::string> args,
                const std::vector<std::string>& env = {}, SplitRunResult* result = nullptr) {
    args.push_back("--json");
    SplitRunResult r = RunSplit(UpgradeBinary(), cwd, UpgradeEnv(env), args);
    documents_.push_back(r.out);
    Json doc = Json::parse(r.out, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << r.out;
    if (doc.is_discarded()) return Json::object();
    EXPECT_EQ(doc.value("exit_code", -1), r.exit_code) << r.out;
    EXPECT_EQ(doc.value("tool_version", ""), VIRELO_VERSION);
    if (result != nullptr) *result = r;
    return doc;
  }

  // The same run in two installations made alike by `make`, with --json and without.
  JsonRun Both(const std::function<void(Installation&)>& make, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const std::string& version = "1.10 A11") {
    JsonRun run;
    Installation plain(version), json(version);
    make(plain);
    make(json);
    run.text = RunSplit(UpgradeBinary(), plain.root(), UpgradeEnv(env), args);
    run.doc = Document(json.root(), args, env, &run.json);
    EXPECT_EQ(run.json.exit_code, run.text.exit_code) << run.text.out;
    EXPECT_EQ(Steady(DocumentLines(run.doc)), Steady(Lines(run.text.out)));
    EXPECT_EQ(run.json.err, run.text.err);
    return run;
  }

  std::vector<std::string> documents_;
};

void AsMade(Installation&) {}

// The outcomes of a document's steps, in order.
std::vector<std::string> Outcomes(const Json& doc) {
  std::vector<std::string> outcomes;
  for (const Json& step : doc.at("steps")) outcomes.push_back(step.at("outcome"));
  return outcomes;
}

// The kinds of a document's problems, in order.
std::vector<std::string> ProblemKinds(const Json& doc) {
  std::vector<std::string> kinds;
  for (const Json& problem : doc.at("problems")) kinds.push_back(problem.at("kind"));
  return kinds;
}

using Strings = std::vector<std::string>;

TEST_F(JsonOutput, ACompletedRunItsPreviewAndARunWithNothingToDo) {
  JsonRun check = Both(AsMade, {"--check"});
  EXPECT_EQ(check.doc["command"], "check");
  EXPECT_EQ(check.doc["verdict"], "can run");
  EXPECT_EQ(check.doc["exit_code"], 0);
  EXPECT_EQ(check.doc["version_before"], "1.10 A11");
  EXPECT_EQ(check.doc["version_after"], "1.10 A11");
  EXPECT_EQ(Outcomes(check.doc), Strings(4, "would run"));
  EXPECT_FALSE(check.doc["room"].empty());

  JsonRun run = Both(AsMade, {});
  EXPECT_EQ(run.doc["command"], "upgrade");
  EXPECT_EQ(run.doc["verdict"], "completed");
  EXPECT_EQ(run.doc["exit_code"], 0);
  EXPECT_EQ(run.doc["version_before"], "1.10 A11");
  EXPECT_EQ(run.doc["version_after"], "1.12 A39");
  EXPECT_EQ(run.doc["target"], "1.12 A39");
  EXPECT_EQ(Outcomes(run.doc), Strings(4, "committed"));
  EXPECT_EQ(run.doc["steps"][0]["from"], "1.10 A11");
  EXPECT_EQ(run.doc["steps"][3]["to"], "1.12 A39");
  // Every step's commit replaces virelo.dat, whose version it moves on.
  for (const Json& step : run.doc["steps"]) {
    bool config = false;
    for (const Json& file : step["written"]) config = config || file["path"] == "virelo.dat";
    EXPECT_TRUE(config) << step.dump();
    EXPECT_EQ(step["kept"], Json::array());
  }
  EXPECT_EQ(run.doc["backup"], nullptr);
  EXPECT_EQ(run.doc["problems"], Json::array());

  JsonRun to = Both(AsMade, {"--to", "1.12 A19"});
  EXPECT_EQ(to.doc["exit_code"], 0);
  EXPECT_EQ(to.doc["target"], "1.12 A19");
  EXPECT_EQ(to.doc["version_after"], "1.12 A19");
  EXPECT_EQ(Outcomes(to.doc), (Strings{"committed", "committed"}));

  JsonRun again = Both(AsMade, {}, {}, "1.12 A39");
  EXPECT_EQ(again.doc["verdict"], "nothing to do");
  EXPECT_EQ(again.doc["steps"], Json::array());
}

TEST_F(JsonOutput, RefusalsOfTheRunAfterItReadTheInstallation) {
  struct Case {
    const char* what;
    std::function<void(Installation&)> make;
    std::vector<std::string> args;
    const char* version;
    int exit_code;
    const char* verdict;
    const char* kind;  // of the first problem
    const char* path;  // the first path it names, "" for none
  };
  const std::vector<Case> kCases = {
      {"no virelo.dat", [](Installation& i) { RemoveTree(i.Path("virelo.dat")); }, {}, "1.10 A11", 1,
       "refused", "configuration", ""},
      {"a missing data file", [](Installation& i) { RemoveTree(i.Data("users.dat")); }, {}, "1.10 A11", 2,
       "refused", "missing-file", "data/users.dat"},
      {"a FIFO for a data file",
       [](Installation& i) {
         RemoveTree(i.Data("users.dat"));
         ASSERT_EQ(::mkfifo(i.Data("users.dat").c_str(), 0644), 0);
       },
       {"--check"}, "1.10 A11", 2, "cannot run", "not-a-file", "data/users.dat"},
      {"a backup directory that holds other files",
       [](Installation& i) {
         ::mkdir(i.Path("bk").c_str(), 0755);
         WriteFile(i.Path("bk/notes.txt"), Bytes{'x'});
       },
       {"--backup", "bk"}, "1.10 A11", 2, "refused", "backup-directory", ""},
      {"a restore from a directory that is no backup",
       [](Installation& i) { ::mkdir(i.Path("bk").c_str(), 0755); }, {"--restore", "bk"}, "1.12 A39", 2,
       "refused", "restore", ""},
      {"a version past --to's", AsMade, {"--to", "1.12 A19"}, "1.12 A37", 2, "refused", "version", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    JsonRun r = Both(c.make, c.args, {}, c.version);
    EXPECT_EQ(r.doc["exit_code"], c.exit_code);
    EXPECT_EQ(r.doc["verdict"], c.verdict);
    std::vector<std::string> kinds = ProblemKinds(r.doc);
    ASSERT_FALSE(kinds.empty()) << r.text.out;
    EXPECT_EQ(kinds[0], c.kind) << r.text.out;
    const Json& problem = r.doc["problems"][0];
    if (*c.path != '\0') {
      ASSERT_FALSE(problem["paths"].empty()) << problem.dump();
      EXPECT_EQ(problem["paths"][0]["path"], c.path);
    }
    // Its line is one the text run printed (the preview indents it).
    EXPECT_NE(r.text.out.find(problem["line"].get<std::string>() + "\n"), std::string::npos) << problem.dump();
    for (const std::string& outcome : Outcomes(r.doc)) EXPECT_NE(outcome, "committed");
  }
}

TEST_F(JsonOutput, AFileAnotherProcessHoldsNamesThatProcess) {
  Installation inst("1.10 A11");
  Tree before = inst.Snapshot();
  HoldingProcess bbs(inst.Data("users.dat"));
  ASSERT_TRUE(bbs.holding());
  SplitRunResult r;
  Json doc = Document(inst.root(), {}, {}, &r);
  EXPECT_EQ(r.exit_code, 2) << r.out;
  EXPECT_EQ(doc["verdict"], "refused");
  const Json* held = nullptr;
  for (const Json& problem : doc["problems"])
    if (problem["kind"] == "held-file") held = &problem;
  ASSERT_NE(held, nullptr) << r.out;
  EXPECT_EQ((*held)["pid"], bbs.pid());
  EXPECT_EQ((*held)["process"], "bbs");
  EXPECT_EQ((*held)["paths"][0]["path"], "data/users.dat");
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

TEST_F(JsonOutput, ACommandLineRefusedIsADocumentToo) {
  struct Case {
    std::vector<std::string> args;  // --json comes after them
    const char* command;
    const char* refusal;            // the line on standard error
  };
  const std::vector<Case> kCases = {
      {{"--restore", "bk", "--backup", "bk2"}, "restore", "--restore and --backup cannot be given together"},
      {{"--check", "stray"}, "check", "unexpected argument 'stray'"},
      {{"--to", "9.99 A1"}, "upgrade", "--to takes a version of the chain"},
      {{"--force"}, "upgrade", "--force is only for --restore"},
      {{"--json"}, "upgrade", "--json may be given only once"},
      {{"--backup", "--check"}, "upgrade", "--backup takes a directory, not '--check'"},
      // getopt_long's own refusal, before --json is read: its words are on standard error.
      {{"--bogus"}, "upgrade", "unrecognized option '--bogus'"},
  };
  Installation inst("1.12 A37");
  Tree before = inst.Snapshot();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.refusal);
    SplitRunResult r;
    Json doc = Document(inst.root(), c.args, {"LC_ALL=C"}, &r);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(doc["command"], c.command);
    EXPECT_EQ(doc["verdict"], "refused");
    EXPECT_EQ(doc["lines"], Json::array());
    ASSERT_EQ(doc["problems"].size(), 1u);
    EXPECT_EQ(doc["problems"][0]["kind"], "usage");
    // Standard error has the refusal and the usage line, as without --json.
    std::vector<std::string> err = Lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_NE(err[0].find(c.refusal), std::string::npos) << err[0];
    if (c.args.front() != "--bogus") {
      EXPECT_EQ(doc["problems"][0]["line"], err[0]);
    }
  }
  EXPECT_EQ(Diff(before, inst.Snapshot()), "");
}

// The file-changing calls of a plain run of a fresh installation, a letter each.
std::string CallsOfARun(const std::string& version) {
  Installation probe(version);
  TempDir notes;
  EXPECT_EQ(probe.Upgrade().exit_code, 0);
  Installation counted(version);
  RunResult r = Run(UpgradeBinary(), counted.root(), UpgradeEnv({"VIRELO_CRASH_COUNT_FILE=" + notes / "calls"}));
  EXPECT_EQ(r.exit_code, 0) << r.out;
  Bytes b = ReadFile(notes / "calls");
  std::string text(b.begin(), b.end());
  return text.substr(text.find('\n') + 1);
}

TEST_F(JsonOutput, ARunStoppedAfterACommittedStepAndOneStoppedByASignal) {
  std::string calls = CallsOfARun("1.10 A11");
  // Another process opens an input of the first step at its commit's first rename: the
  // step completes and the run stops there.
  std::size_t first_rename = calls.find('r');
  ASSERT_NE(first_rename, std::string::npos);
  TempDir notes;
  JsonRun opened = Both(AsMade, {},
                        {"VIRELO_OPEN_AT=" + std::to_string(first_rename + 1),
                         "VIRELO_OPEN_PATH=msgs/msgbase0.jlr", "VIRELO_OPEN_PID_FILE=" + notes / "pid"});
  EXPECT_EQ(opened.doc["exit_code"], 3) << opened.text.out;
  EXPECT_EQ(opened.doc["verdict"], "stopped");
  EXPECT_EQ(opened.doc["version_after"], "1.12 A3");
  EXPECT_EQ(Outcomes(opened.doc), (Strings{"committed", "not run", "not run", "not run"}));

  // SIGTERM at the first write of the run: the step in hand is discarded, the run stops.
  std::size_t first_write = calls.find('w');
  ASSERT_NE(first_write, std::string::npos);
  JsonRun signalled = Both(AsMade, {}, {"VIRELO_CRASH_AT=" + std::to_string(first_write + 1), "VIRELO_SIGNAL=15"});
  EXPECT_EQ(signalled.doc["exit_code"], 143) << signalled.text.out;
  EXPECT_EQ(signalled.doc["verdict"], "interrupted");
  EXPECT_EQ(signalled.doc["version_after"], "1.10 A11");
  std::vector<std::string> outcomes = Outcomes(signalled.doc);
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0], "interrupted");
}

TEST_F(JsonOutput, ARestoreAndItsPreviewFromADirectoryNamedWithAByteThatIsNotUtf8) {
  Installation inst("1.12 A37");
  const std::string dir = "bk\xFF";
  SplitRunResult up;
  Json backup = Document(inst.root(), {"--backup", dir}, {}, &up);
  ASSERT_EQ(up.exit_code, 0) << up.out;
  ASSERT_TRUE(backup["backup"].is_object()) << up.out;
  EXPECT_GT(backup["backup"]["kept"], 0);
  ASSERT_EQ(backup["steps"].size(), 1u);
  ASSERT_FALSE(backup["steps"][0]["kept"].empty());
  EXPECT_EQ(Decoded(backup["backup"]["dir"], "path"), dir);
  EXPECT_EQ(backup["backup"]["dir"]["path"], "bk\\xFF");

  for (bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check --restore" : "--restore");
    std::vector<std::string> args = {"--restore", dir};
    if (check) args.insert(args.begin(), "--check");
    SplitRunResult r;
    Json doc = Document(inst.root(), args, {}, &r);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(doc["command"], check ? "check-restore" : "restore");
    EXPECT_EQ(doc["verdict"], check ? "can run" : "completed");
    EXPECT_EQ(doc["version_before"], "1.12 A39");
    EXPECT_EQ(doc["version_after"], check ? "1.12 A39" : "1.12 A37");
    EXPECT_EQ(Decoded(doc["backup"]["dir"], "path"), dir);
    // The lines name it as the text run shows a name to a person.
    bool named = false;
    for (const Json& line : doc["lines"]) named = named || Decoded(line, "text").find("bk\\xFF") != std::string::npos;
    EXPECT_TRUE(named) << r.out;
  }
}

}  // namespace
}  // namespace virelo::test
