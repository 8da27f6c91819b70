// Encoding and decoding a backup's step records.
#include "commit/backup_record.h"

#include <charconv>

namespace virelo {
namespace {

constexpr std::string_view kRecordHead = "virelo-upgrade step record\n";

std::string Escaped(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

bool Unescaped(std::string_view text, std::string* path) {
  path->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      path->push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return false;
    if (text[i] == '\\') path->push_back('\\');
    else if (text[i] == 'n') path->push_back('\n');
    else return false;
  }
  return true;
}

const char* ChangeWord(RecordedFile::Change c) {
  switch (c) {
    case RecordedFile::Change::kReplaced: return "replaced";
    case RecordedFile::Change::kCreated: return "created";
    case RecordedFile::Change::kReplacedNew: return "replaced-new";
  }
  return "";
}

// Takes the next space-separated word of `line` as a number.
template <typename T>
bool TakeNumber(std::string_view* line, T* value) {
  std::size_t space = line->find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view word = line->substr(0, space);
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  if (ec != std::errc{} || end != word.data() + word.size() || word.empty()) return false;
  line->remove_prefix(space + 1);
  return true;
}

bool TakeWord(std::string_view* line, std::string_view* word) {
  std::size_t space = line->find(' ');
  if (space == std::string_view::npos) return false;
  *word = line->substr(0, space);
  line->remove_prefix(space + 1);
  return true;
}

}  // namespace

std::string EncodeStepRecord(const StepRecord& record) {
  std::string text(kRecordHead);
  text += "to: " + Escaped(record.to) + "\n";
  for (const RecordedFile& f : record.files) {
    std::vector<std::string> words = {ChangeWord(f.change), std::to_string(f.device),
                                      std::to_string(f.inode), std::to_string(f.size),
                                      std::to_string(f.mtime_ns)};
    if (f.change == RecordedFile::Change::kReplaced) {
      words.push_back(std::to_string(f.kept_size));
      words.push_back(f.kept_link ? "link" : "file");
    }
    words.push_back(Escaped(f.path));
    for (std::size_t i = 0; i < words.size(); ++i) text.append(i == 0 ? "" : " ").append(words[i]);
    text.push_back('\n');
  }
  text += "end " + std::to_string(record.files.size()) + "\n";
  return text;
}

bool DecodeStepRecord(std::string_view text, StepRecord* out) {
  if (!text.starts_with(kRecordHead)) return false;
  text.remove_prefix(kRecordHead.size());
  StepRecord record;
  auto next_line = [&](std::string_view* line) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    *line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  std::string_view line;
  if (!next_line(&line) || !line.starts_with("to: ") || !Unescaped(line.substr(4), &record.to))
    return false;
  for (;;) {
    if (!next_line(&line)) return false;
    std::string_view word;
    if (!TakeWord(&line, &word)) return false;
    if (word == "end") {
      std::size_t count = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
      if (ec != std::errc{} || end != line.data() + line.size() || count != record.files.size() ||
          !text.empty())
        return false;
      *out = std::move(record);
      return true;
    }
    RecordedFile f;
    if (word == "replaced") f.change = RecordedFile::Change::kReplaced;
    else if (word == "created") f.change = RecordedFile::Change::kCreated;
    else if (word == "replaced-new") f.change = RecordedFile::Change::kReplacedNew;
    else return false;
    if (!TakeNumber(&line, &f.device) || !TakeNumber(&line, &f.inode) ||
        !TakeNumber(&line, &f.size) || !TakeNumber(&line, &f.mtime_ns))
      return false;
    if (f.change == RecordedFile::Change::kReplaced) {
      std::string_view kind;
      if (!TakeNumber(&line, &f.kept_size) || !TakeWord(&line, &kind)) return false;
      if (kind != "file" && kind != "link") return false;
      f.kept_link = kind == "link";
    }
    if (!Unescaped(line, &f.path) || f.path.empty()) return false;
    record.files.push_back(std::move(f));
  }
}

}  // namespace virelo
