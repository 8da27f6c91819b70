// virelo-sample: writes a sample installation into a directory, for trying the upgrade.
//   virelo-sample DIR [--version V] [--seed N] [--users N] [--msg-bases N]
//                     [--file-bases N] [--files N]
// Every value is checked before anything is written: a count out of range would
// otherwise become a huge allocation, and a mistyped version a silent default.
#include <getopt.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/config_header.h"
#include "tools/sample_installation.h"

namespace {

// Goes to stdout ahead of kHelp for --help, and alone to stderr when the command line is wrong.
const char kUsage[] =
    "Usage: virelo-sample DIR [--version V] [--seed N] [--users N] [--msg-bases N]\n"
    "                         [--file-bases N] [--files N]\n";

// Starts with a blank line because it is printed straight after kUsage. The ranges and defaults
// are written out by hand: they must match the limits main passes to ParseCount and the initial
// values in Options.
const char kHelp[] =
    "\n"
    "Writes a sample Virelo BBS installation into DIR, which must exist.\n"
    "\n"
    "Options:\n"
    "  --version V       data-file version: \"1.10 A11\" (the default), \"1.12 A3\",\n"
    "                    \"1.12 A19\", \"1.12 A37\" or \"1.12 A39\"\n"
    "  --seed N          seed of the generated contents (default 1)\n"
    "  --users N         user records, 0 to 1000000 (default 25)\n"
    "  --msg-bases N     message bases, 0 to 10000 (default 3)\n"
    "  --file-bases N    file bases, 0 to 10000 (default 3)\n"
    "  --files N         files in each file base, 0 to 100000 (default 12)\n"
    "  -h, --help        show this help and exit\n"
    "\n"
    "Exit codes: 0 written, 1 a file could not be written, 2 a wrong command line.\n";

// --version must equal one of these exactly. WriteInstallation gives a string it doesn't know the
// oldest layouts, so a version added here needs a rank there too.
const char* const kVersions[] = {virelo::kVersion110A11, virelo::kVersion112A3,
                                 virelo::kVersion112A19, virelo::kVersion112A37,
                                 virelo::LatestVersion};

// Reads a whole unsigned decimal number no greater than `max`. strtoull alone would
// take "-5" as a huge number and "12abc" as 12.
bool ParseNumber(const char* text, std::uint64_t max, std::uint64_t* value) {
  // Also refuses an empty string, whose first byte is the terminator, and leading blanks, which
  // strtoull would skip.
  if (text[0] < '0' || text[0] > '9') return false;
  // strtoull sets errno on overflow but doesn't clear it on success, so an old error would make a
  // good number fail.
  errno = 0;
  char* end = nullptr;
  unsigned long long n = std::strtoull(text, &end, 10);
  // With `max` at UINT64_MAX, `n > max` can't be true: 18446744073709551616 is refused only
  // because strtoull sets ERANGE.
  if (errno != 0 || *end != '\0' || n > max) return false;
  *value = n;
  return true;
}

// `max` must not be negative, as it is widened to unsigned. On failure the message is printed here
// and `*count` keeps its old value.
bool ParseCount(const char* option, const char* text, int max, int* count) {
  std::uint64_t n = 0;
  if (!ParseNumber(text, static_cast<std::uint64_t>(max), &n)) {
    std::fprintf(stderr, "virelo-sample: %s takes a whole number from 0 to %d, not '%s'\n",
                 option, max, text);
    return false;
  }
  *count = static_cast<int>(n);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Numbered from 256, above any character code, so that no long option can be taken for 'h' or
  // for the '?' getopt_long returns on an error.
  enum { kVersion = 256, kSeed, kUsers, kMsgBases, kFileBases, kFiles };
  static const option kLongOptions[] = {
      {"version", required_argument, nullptr, kVersion},
      {"seed", required_argument, nullptr, kSeed},
      {"users", required_argument, nullptr, kUsers},
      {"msg-bases", required_argument, nullptr, kMsgBases},
      {"file-bases", required_argument, nullptr, kFileBases},
      {"files", required_argument, nullptr, kFiles},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  virelo::sample::Options o;
  bool ok = true;
  int c;
  while (ok && (c = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case kVersion: {
        bool known = false;
        for (const char* v : kVersions) known = known || std::strcmp(optarg, v) == 0;
        if (!known) {
          std::fprintf(stderr,
                       "virelo-sample: --version takes \"1.10 A11\", \"1.12 A3\", \"1.12 A19\", "
                       "\"1.12 A37\" or \"1.12 A39\", not '%s'\n",
                       optarg);
          ok = false;
        }
        // Stored even when unknown, but then `ok` is false and main returns before using it.
        o.version = optarg;
        break;
      }
      case kSeed:
        if (!ParseNumber(optarg, UINT64_MAX, &o.seed)) {
          std::fprintf(stderr, "virelo-sample: --seed takes a whole number, not '%s'\n", optarg);
          ok = false;
        }
        break;
      case kUsers: ok = ParseCount("--users", optarg, 1000000, &o.users); break;
      case kMsgBases: ok = ParseCount("--msg-bases", optarg, 10000, &o.msg_bases); break;
      case kFileBases: ok = ParseCount("--file-bases", optarg, 10000, &o.file_bases); break;
      case kFiles: ok = ParseCount("--files", optarg, 100000, &o.files_per_base); break;
      case 'h':
        std::fputs(kUsage, stdout);
        std::fputs(kHelp, stdout);
        return 0;
      // getopt_long has already printed its own message for an unknown option or a missing value.
      default: ok = false; break;
    }
  }
  // optind now stands at the first argument that is no option. For "virelo-sample --users 5 DIR",
  // argc is 4 and optind 3, leaving exactly one.
  if (ok && argc - optind != 1) {
    if (optind == argc) std::fputs("virelo-sample: no directory given\n", stderr);
    else std::fprintf(stderr, "virelo-sample: unexpected argument '%s'\n", argv[optind + 1]);
    ok = false;
  }
  if (!ok) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // An empty Outcome means success. Files are written in turn, so a failure can leave the earlier
  // ones in DIR.
  if (virelo::Outcome f = virelo::sample::WriteInstallation(argv[optind], o)) {
    std::fprintf(stderr, "virelo-sample: %s\n", f->Text().c_str());
    return 1;
  }
  return 0;
}
