// The run's output into an open_memstream(3) buffer (the run keeps its lines in its
// report), and the document written from the report once the run has ended.
#include "driver/json_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "driver/report_json.h"

namespace virelo {

namespace {

// A stream whose bytes stay in memory until it is closed.
class MemoryStream {
 public:
  MemoryStream() : file_(::open_memstream(&buffer_, &size_)) {}
  ~MemoryStream() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  std::FILE* file() const { return file_; }
  // What was written, as lines without their ends; a last line without one counts.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    if (file_ == nullptr || std::fflush(file_) != 0) return lines;
    std::string_view text(buffer_, size_);
    while (!text.empty()) {
      std::size_t end = text.find('\n');
      lines.emplace_back(text.substr(0, end));
      text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

void WriteDocument(const Report& report, std::FILE* out) {
  std::string document = ReportJson(report);
  // A closed standard output does not change how the run ended, nor its exit code.
  std::fwrite(document.data(), 1, document.size(), out);
  std::fflush(out);
}

}  // namespace

const char* CommandName(const RunOptions& options) {
  if (!options.restore_dir.empty()) return options.check ? "check-restore" : "restore";
  return options.check ? "check" : "upgrade";
}

int RunWithJson(std::FILE* out,
                const std::function<int(std::FILE* out, Report* report)>& run) {
  MemoryStream lines;
  if (lines.file() == nullptr) {
    std::fprintf(stderr, "virelo-upgrade: cannot hold the run's lines for --json: %s\n",
                 std::strerror(errno));
    return kExitNotUpgraded;
  }
  Report report;
  report.exit_code = run(lines.file(), &report);
  // The run keeps its lines in the report; where it could not, they are here.
  if (report.lines.empty()) report.lines = lines.Lines();
  WriteDocument(report, out);
  return report.exit_code;
}

void WriteUsageRefusal(const RunOptions& options, const std::string& line, std::FILE* out) {
  Report report;
  report.tool_version = options.tool_version;
  report.command = CommandName(options);
  report.target = options.to;
  report.verdict = "refused";
  Finding usage;
  usage.kind = FindingKind::kUsage;
  usage.line = "virelo-upgrade: " + line;
  usage.advice = "See virelo-upgrade --help.";
  report.problems.push_back(usage);
  report.exit_code = kExitNotUpgraded;
  WriteDocument(report, out);
}

}  // namespace virelo
