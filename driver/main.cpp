// virelo-upgrade: upgrades a Virelo BBS installation's data files in place. Run it in
// the installation's root directory, where "virelo.dat" lies. This file reads the
// command line and hands the run to RunUpgrade; a command line it does not understand
// ends the process before any file is opened.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "commit/file_names.h"
#include "driver/config_header.h"
#include "driver/json_output.h"
#include "driver/restore.h"
#include "driver/upgrade.h"
#include "env/interrupt.h"
#include "steps/chain.h"

#ifndef VIRELO_VERSION
#error "the build defines VIRELO_VERSION, the tool's own version"
#endif

namespace {

const char kUsage[] =
    "Usage: virelo-upgrade [--check] [--to VERSION] [--backup DIR | --restore DIR [--force]] "
    "[--verbose] [--json] [--help] [--version]\n";

const char kHelp[] =
    "\n"
    "Upgrades the data files of a Virelo BBS installation, in place, from data-file\n"
    "version 1.10 A11, 1.12 A3, 1.12 A19 or 1.12 A37 to 1.12 A39. Run it in the\n"
    "installation's root directory, where virelo.dat lies, with the BBS stopped and\n"
    "after backing the installation up.\n"
    "\n"
    "Options:\n"
    "  --check         show what the upgrade would do and what it needs; change nothing\n"
    "  --to VERSION    upgrade only up to VERSION, a version of the chain (\"1.12 A37\");\n"
    "                  a later run without --to goes on from there\n"
    "  --backup DIR    keep every file the upgrade replaces or removes under DIR\n"
    "                  (DIR must be empty or hold this upgrade's backup)\n"
    "  --restore DIR   put the installation back as it was before the upgrade whose\n"
    "                  backup DIR holds (with --check: show what it would do)\n"
    "  --force         with --restore: put the old files back even over files the\n"
    "                  BBS changed since the upgrade (those changes are lost)\n"
    "  --verbose       one line per converted file on standard error, with its record\n"
    "                  count and the bytes after its last whole record, left out of\n"
    "                  the new file\n"
    "  --json          write one JSON document on standard output instead of the\n"
    "                  lines: what the run found and did, and its exit code (its\n"
    "                  form: virelo-upgrade(1), JSON OUTPUT); progress is unchanged\n"
    "  -h, --help      show this help and exit\n"
    "  -V, --version   show the tool's version and the data-file version it writes\n"
    "\n"
    "Exit codes:\n"
    "  0      the data files are at version 1.12 A39, or at --to's version (upgraded\n"
    "         now or already); with --restore: the installation is restored (now or\n"
    "         already)\n"
    "  1      virelo.dat cannot be read, or is shorter than its 341-byte header\n"
    "  2      this run upgraded no step: a step failed, a check before the first step\n"
    "         refused, the version is not one this tool converts or is past --to's,\n"
    "         another upgrade is running, or the command line is wrong; with\n"
    "         --restore: the restore was refused or stopped\n"
    "  3      a step failed after this run had upgraded one or more steps: the data\n"
    "         files are at the last step that completed\n"
    "  128+N  stopped by signal N (130 SIGINT, 143 SIGTERM, 129 SIGHUP); the data\n"
    "         files are at the last step that completed\n"
    "\n"
    "See virelo-upgrade(1).\n";

// What the command line asks for: a run, or one of the texts that end the process.
enum class Request { kRun, kHelp, kVersion, kUsageError };

// The argument getopt_long read its last option from. Option processing stops at the
// first operand ("+" below), so nothing was moved: it is the last argument read, or the
// one before it when the option's value was the next argument.
const char* LastOption(char** argv) {
  return optarg != nullptr && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
}

// The name a long option was given by, without its "--" and its "=value".
std::string_view GivenName(const char* given) {
  std::string_view name(given);
  name.remove_prefix(2);
  return name.substr(0, name.find('='));
}

const option kLongOptions[] = {
    {"check", no_argument, nullptr, 'c'},   {"backup", required_argument, nullptr, 'b'},
    {"verbose", no_argument, nullptr, 'v'}, {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'}, {"restore", required_argument, nullptr, 'r'},
    {"force", no_argument, nullptr, 'f'},   {"to", required_argument, nullptr, 't'},
    {"json", no_argument, nullptr, 'j'},    {nullptr, 0, nullptr, 0}};

// The refusal of the command line, as standard error has it after the tool's name; with
// --json the document carries it too.
std::string& Refusal() {
  static std::string text;
  return text;
}
void Refuse(std::string text) {
  std::fprintf(stderr, "virelo-upgrade: %s\n", text.c_str());
  Refusal() = std::move(text);
}

// Whether the long option getopt_long just read (kLongOptions[index]) was given by its
// full name, and, for one that changes what a run does, for the first time (`given`
// holds those read so far): a second --backup would otherwise silently win over the
// first. The refusal is written.
bool GivenInFullAndOnce(int index, char** argv, std::set<int>* given) {
  const option& o = kLongOptions[index];
  // getopt_long takes any unambiguous abbreviation ("--rest" for --restore); this tool
  // refuses it like any other word it does not know, as a typo must not start a run.
  if (GivenName(LastOption(argv)) != o.name) {
    Refuse(std::string("unrecognized option '") + LastOption(argv) + "'");
    return false;
  }
  if (o.val != 'h' && o.val != 'V' && !given->insert(o.val).second) {
    Refuse(std::string("--") + o.name + " may be given only once");
    return false;
  }
  return true;
}

// The directory of --backup or --restore (`c`), as the run names it from here on, in its
// lines too: without trailing slashes. False, the refusal written, for none or one that
// looks like an option.
bool TakeDirectory(int c, const char* value, virelo::RunOptions* options) {
  const char* name = c == 'b' ? "--backup" : "--restore";
  if (value[0] == '\0') {
    Refuse(std::string(name) + " needs a directory");
    return false;
  }
  // "--backup --check" would take the option for the directory: a value that looks like
  // an option is refused, and a directory of such a name is given as "./-x".
  if (value[0] == '-') {
    Refuse(std::string(name) + " takes a directory, not '" + value +
           "'; give a directory whose name begins with '-' as ./" + value);
    return false;
  }
  (c == 'b' ? options->backup_dir : options->restore_dir) = virelo::BackupDirPath(value);
  return true;
}

// Takes the option `c` that getopt_long read into `options` or `request`; false when it
// is refused, the refusal written.
bool TakeOption(int c, virelo::RunOptions* options, Request* request) {
  switch (c) {
    case 'c': options->check = true; return true;
    case 'b':
    case 'r': return TakeDirectory(c, optarg, options);
    case 't': {
      const char* version = virelo::ChainVersionNamed(optarg);
      if (version == nullptr) {
        Refuse("--to takes a version of the chain (" + virelo::ChainVersionList() + "), not '" +
               optarg + "'");
        return false;
      }
      options->to = version;
      return true;
    }
    case 'f': options->force = true; return true;
    case 'v': options->verbose = true; return true;
    case 'j': options->json = true; return true;
    case 'h': *request = Request::kHelp; return true;
    case 'V':
      if (*request != Request::kHelp) *request = Request::kVersion;
      return true;
    default:
      // getopt_long has written why on standard error, in its own words.
      Refusal() = "unrecognized option, or an option without its value or with one it does not take";
      return false;
  }
}

// Whether what follows the options is nothing: the tool takes no operands, and a stray
// word is more likely a mistyped option or a path meant for another program than
// something safe to ignore. The refusal is written.
bool NoOperands(int argc, char** argv) {
  // "--" ends the options, and getopt_long takes it silently; with no operands to come
  // after it, it can only be a slip.
  if (optind > 1 && std::string_view(argv[optind - 1]) == "--") {
    Refuse("unexpected argument '--'");
    return false;
  }
  if (optind < argc) {
    Refuse(std::string("unexpected argument '") + argv[optind] + "'");
    return false;
  }
  return true;
}

// Whether the options of a run go together. The refusal is written.
bool OptionsGoTogether(const virelo::RunOptions& options) {
  if (!options.restore_dir.empty() && !options.backup_dir.empty()) {
    Refuse("--restore and --backup cannot be given together");
    return false;
  }
  if (!options.to.empty() && !options.restore_dir.empty()) {
    Refuse("--to is not for --restore: a restore puts back the version its backup was made at");
    return false;
  }
  if (options.force && options.restore_dir.empty()) {
    Refuse("--force is only for --restore");
    return false;
  }
  return true;
}

// Whether the command line asks for --json, known before the options are read: a
// refusal of an option that comes before it is told in the document too.
bool AsksForJson(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (arg == "--") return false;
    if (arg == "--json") return true;
  }
  return false;
}

// Reads the command line into `options`. getopt_long prints its own message for an
// option it does not know or one that lacks its value; the other refusals are ours.
Request ParseCommandLine(int argc, char** argv, virelo::RunOptions* options) {
  // getopt_long names the program in its messages by argv[0], the path it was started
  // by; every usage error begins with the tool's own name instead, as the tool's do.
  static char kName[] = "virelo-upgrade";
  if (argc > 0) argv[0] = kName;
  Request request = Request::kRun;
  std::set<int> given;
  int c, index = -1;
  while ((c = getopt_long(argc, argv, "+hV", kLongOptions, &index)) != -1) {
    if (index >= 0 && !GivenInFullAndOnce(index, argv, &given)) return Request::kUsageError;
    index = -1;
    if (!TakeOption(c, options, &request)) return Request::kUsageError;
  }
  if (!NoOperands(argc, argv)) return Request::kUsageError;
  if (request == Request::kRun && !OptionsGoTogether(*options)) return Request::kUsageError;
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  virelo::RunOptions options;
  // As given, before getopt_long reorders it: the run log's record names it.
  options.command_line.emplace_back("virelo-upgrade");
  for (int i = 1; i < argc; ++i) options.command_line.emplace_back(argv[i]);
  options.tool_version = VIRELO_VERSION;
  const bool json = AsksForJson(argc, argv);
  switch (ParseCommandLine(argc, argv, &options)) {
    case Request::kRun: break;
    case Request::kHelp:
      std::fputs(kUsage, stdout);
      std::fputs(kHelp, stdout);
      return 0;
    case Request::kVersion:
      std::printf("virelo-upgrade %s (writes data-file version %s)\n", VIRELO_VERSION,
                  virelo::LatestVersion);
      return 0;
    case Request::kUsageError:
      std::fputs(kUsage, stderr);
      if (json) virelo::WriteUsageRefusal(options, Refusal(), stdout);
      return virelo::kExitNotUpgraded;
  }

  // The tests let the count appear sooner than a person needs.
  if (const char* ms = std::getenv("VIRELO_PROGRESS_AFTER_MS"); ms != nullptr && *ms != '\0') {
    char* end = nullptr;
    long n = std::strtol(ms, &end, 10);
    if (*end == '\0' && n >= 0) options.progress_delay = std::chrono::milliseconds(n);
  }
  // Signals stop the run cleanly from here on; a closed output does not stop it.
  virelo::CatchInterrupts();
  // The command line asks for one of two runs.
  virelo::Env& env = *virelo::PosixEnv();
  auto run = [&](std::FILE* out, virelo::Report* report) {
    if (!options.restore_dir.empty()) return virelo::RunRestore(env, out, options, report);
    return virelo::RunUpgrade(env, out, options, report);
  };
  if (options.json) return virelo::RunWithJson(stdout, run);
  return run(stdout, nullptr);
}
