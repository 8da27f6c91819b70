// The directory checks made before any step runs.
#include "driver/preflight.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "records/file_base.h"
#include "records/msg_base.h"
#include "support/env.h"
#include "support/record_reader.h"
#include "support/text.h"

namespace virelo {
namespace {

namespace mb = layout::msg_base_old;
namespace fb = layout::file_base_old;

bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string Quoted(std::string_view s) {
  std::string out(1, '"');
  out.append(Printable(s));
  out.push_back('"');
  return out;
}

// Why `dir` is no existing directory, or nothing when it is one. Many bases share a
// directory, so each is asked about once.
class DirectoryCheck {
 public:
  std::optional<std::string> Problem(const std::string& dir) {
    if (dir.empty()) return std::nullopt;  // the root, where the run stands
    auto [it, fresh] = seen_.try_emplace(dir);
    if (fresh) it->second = Ask(dir);
    return it->second;
  }

 private:
  static std::optional<std::string> Ask(const std::string& dir) {
    FileInfo info;
    int r = CurrentEnv()->Stat(dir, &info);
    if (r == -ENOENT) return std::string("does not exist");
    if (r == -ENOTDIR || (r >= 0 && !info.is_directory)) return std::string("is not a directory");
    if (r < 0) return std::string("cannot be reached: ") + std::strerror(-r);
    return std::nullopt;
  }

  std::map<std::string, std::optional<std::string>> seen_;
};

// The file stem of every whole record of a base list, or nothing when the list is
// missing or cannot be opened (its step reports that). Records read before a failed read
// are kept: the step stops at the failure, but what it read is checked all the same.
std::vector<std::string> Stems(const std::string& list, std::uint32_t record_size,
                               const std::function<std::string(ConstBytes)>& stem) {
  std::vector<std::string> stems;
  RecordFile file;
  if (!OpenExistingFile(file, list, record_size).ok()) return stems;
  ReadRecords(file, record_size, [&](ConstBytes r) { stems.push_back(stem(r)); });
  file.Close();
  TakeIoResult();
  return stems;
}

// One line per base whose files' directory is no existing directory. A stem holding a
// NUL byte names no file, so there is no directory to ask about.
void CheckBases(const char* kind, const std::vector<std::string>& stems, DirectoryCheck& check,
                std::vector<std::string>* problems) {
  for (std::size_t i = 0; i < stems.size(); ++i) {
    if (HoldsNul(stems[i])) continue;
    std::string dir = DirectoryPart(stems[i]);
    if (std::optional<std::string> why = check.Problem(dir))
      problems->push_back(std::string(kind) + " " + std::to_string(i + 1) + " (" +
                          Quoted(stems[i]) + "): its directory " + Quoted(dir) + " " + *why +
                          ".");
  }
}

bool BasesStillToConvert(std::string_view version) {
  return version == kVersion110A11 || version == kVersion112A3 || version == kVersion112A19;
}

}  // namespace

std::string DirectoryPart(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

BaseStems ReadBaseStems(const ConfigHeader& header) {
  BaseStems stems;
  if (!BasesStillToConvert(header.DataVersion())) return stems;
  std::string data_path = header.DataPath();
  stems.msg = Stems(BuildPath({data_path, "mbases.dat"}), mb::kSize, [](ConstBytes r) {
    return BuildPath({LoadLString(r, mb::kPath.offset, mb::kPath.size - 1),
                      LoadLString(r, mb::kFileName.offset, mb::kFileName.size - 1)});
  });
  stems.file = Stems(BuildPath({data_path, "fbases.dat"}), fb::kSize, [&data_path](ConstBytes r) {
    return BuildPath({data_path, LoadLString(r, fb::kFileName.offset, fb::kFileName.size - 1)});
  });
  return stems;
}

std::vector<std::string> PreflightProblems(const ConfigHeader& header, const BaseStems& stems) {
  std::vector<std::string> problems;
  std::string data_path = header.DataPath();
  if (HoldsNul(data_path)) {
    problems.push_back("The data directory " + Quoted(data_path) +
                       " (DataPath in VIRELO.DAT) holds a NUL byte and names no directory.");
    return problems;
  }
  DirectoryCheck check;
  if (std::optional<std::string> why = check.Problem(DataDirectory(data_path))) {
    problems.push_back("The data directory " + Quoted(DataDirectory(data_path)) +
                       " (DataPath in VIRELO.DAT) " + *why + ".");
    return problems;  // the base lists lie in it: there is nothing more to check
  }
  CheckBases("Message base", stems.msg, check, &problems);
  CheckBases("File base", stems.file, check, &problems);
  return problems;
}

}  // namespace virelo
