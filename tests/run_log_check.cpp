// Checking a run log against the files it describes.
#include "tests/run_log_check.h"

#include <map>
#include <sys/stat.h>
#include <vector>

#include "base/crc64.h"
#include "base/text.h"
#include "records/config.h"

namespace virelo::test {
namespace {

// Replays a run log line by line, then holds the result against the files. The replay follows the
// version from record to record and gathers, by path, the size and CRC-64 listed under committed
// steps; only then are those files fetched through the caller's reader and compared. The first
// disagreement found ends the work and is returned as text. The disk variant only supplies the log
// and a reader.
struct Listed {
  long long size = 0;
  std::string crc;
};

std::string Hex(std::uint64_t v) {
  // Sixteen hex digits, padded with zeros, and the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

std::string RunLogDisagreement(std::string_view log,
                               const std::function<std::optional<Bytes>(const std::string&)>& read) {
  std::optional<Bytes> config = read("virelo.dat");
  if (!config) return "no virelo.dat";
  std::string version(LoadLString(*config, layout::config::kDataVersion.offset,
                                          layout::config::kDataVersion.size - 1));
  std::string last_after;
  bool in_record = false;
  std::map<std::string, Listed> files;
  bool committed = false;  // in the step being read
  std::size_t records = 0;
  for (std::size_t at = 0; at < log.size();) {
    std::size_t end = log.find('\n', at);
    if (end == std::string_view::npos) return "the log's last line has no end";
    std::string line(log.substr(at, end - at));
    at = end + 1;
    if (line.starts_with("=== ")) {
      in_record = true;
      ++records;
      // A restore puts files back, so what earlier records listed no longer describes them.
      if (line.starts_with("=== restore")) files.clear();
      continue;
    }
    if (!in_record) return "a line before the first record: " + line;
    if (line.starts_with("before: v")) {
      std::string before = line.substr(9);
      // Empty until an "after" line has been read, so the first record may begin at any version.
      if (!last_after.empty() && before != last_after)
        return "record " + std::to_string(records) + " begins at v" + before + ", the one before ended at v" + last_after;
    } else if (line.starts_with("after: v")) {
      last_after = line.substr(8);
    } else if (line.starts_with("step ")) {
      // A step that failed or was interrupted turns this off, so file lines under it are not held
      // against the files.
      committed = line.ends_with(": committed");
    } else if (committed && (line.starts_with("  replaced ") || line.starts_with("  created "))) {
      std::size_t name_at = line.find(' ', 2) + 1;
      // The last ": " is taken, so a name that itself holds one stays whole.
      std::size_t colon = line.rfind(": ");
      std::size_t bytes_at = line.find(" bytes, CRC-64 ", colon);
      if (colon == std::string::npos || bytes_at == std::string::npos) return "a file line without its size: " + line;
      std::string size = line.substr(colon + 2, bytes_at - colon - 2);
      // "5,282" becomes "5282"; with the comma left in, stoll would stop there and give 5.
      std::erase(size, ',');
      // A later step's listing of the same path overwrites the earlier one. The 15 skips " bytes,
      // CRC-64 ".
      files[line.substr(name_at, colon - name_at)] = Listed{std::stoll(size), line.substr(bytes_at + 15)};
    }
  }
  // Reached only with an empty log, since any line before a first record has already returned.
  if (records == 0) return "";
  if (last_after != version) return "the log ends at v" + last_after + ", virelo.dat is at v" + version;
  for (const auto& [path, listed] : files) {
    std::optional<Bytes> bytes = read(path);
    if (!bytes) return path + " is listed but missing";
    std::string crc = Hex(Crc64Update(0xFFFFFFFFFFFFFFFFULL, bytes->data(), static_cast<std::uint32_t>(bytes->size())));
    if (static_cast<long long>(bytes->size()) != listed.size || crc != listed.crc)
      return path + " is " + std::to_string(bytes->size()) + " bytes, CRC-64 " + crc + "; the log says " +
             std::to_string(listed.size) + " bytes, CRC-64 " + listed.crc;
  }
  return "";
}

std::string RunLogDisagreementIn(const std::string& root) {
  struct stat st;
  std::string log_path = root + "/virelo-upgrade.log";
  // An installation without a log counts as agreeing.
  if (::lstat(log_path.c_str(), &st) != 0) return "";
  Bytes log = ReadFile(log_path);
  return RunLogDisagreement(std::string_view(reinterpret_cast<const char*>(log.data()), log.size()),
                            [&](const std::string& path) -> std::optional<Bytes> {
                              struct stat s;
                              if (::lstat((root + "/" + path).c_str(), &s) != 0) return std::nullopt;
                              return ReadFile(root + "/" + path);
                            });
}

}  // namespace virelo::test
