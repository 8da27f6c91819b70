// Encoding and decoding a backup's step records, in all three forms.
#include "commit/backup_record.h"

#include <charconv>
#include <cstdio>

namespace virelo {
namespace {

// Turns a StepRecord into lines of text and parses such text back. The text is a head line that
// gives the form, a "to: " line, one line of space-separated words for each file with its path
// last, and "end" with the number of files. The encoder joins the words, and the decoder takes
// them off the front of each line in the same order, so a change to one side needs the same change
// in the other. The decoder holds numbers to the exact spelling the encoder gives them, by
// encoding each value again and comparing.
constexpr std::string_view kRecordHeadSizes = "virelo-upgrade step record\n";
constexpr std::string_view kRecordHeadProof = "virelo-upgrade step record 2\n";
constexpr std::string_view kRecordHeadMetadata = "virelo-upgrade step record 3\n";

// '\' and newline always; a space too in a word that is not last on its line.
std::string Escaped(std::string_view path, bool spaces = false) {
  // The backslash has to be escaped too, or a name holding a real backslash and "n" would read
  // back as a newline. With `spaces`, "a b" becomes "a\sb".
  std::string out;
  for (char c : path) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == ' ' && spaces) out += "\\s";
    else out += c;
  }
  return out;
}

bool Unescaped(std::string_view text, std::string* path, bool spaces = false) {
  path->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      path->push_back(text[i]);
      continue;
    }
    // A backslash that ends the text has nothing to escape and is refused, as is an unknown
    // escape. "\s" counts as unknown without `spaces`, since a path that ends its line carries its
    // spaces as they are.
    if (++i == text.size()) return false;
    if (text[i] == '\\') path->push_back('\\');
    else if (text[i] == 'n') path->push_back('\n');
    else if (text[i] == 's' && spaces) path->push_back(' ');
    else return false;
  }
  return true;
}

const char* ChangeWord(RecordedFile::Change c) {
  switch (c) {
    case RecordedFile::Change::kReplaced: return "replaced";
    case RecordedFile::Change::kCreated: return "created";
    case RecordedFile::Change::kReplacedNew: return "replaced-new";
    case RecordedFile::Change::kRemoved: return "removed";
  }
  // Reached only for a value that is none of the cases above. The empty word it gives is one the
  // decoder refuses.
  return "";
}

bool TakeWord(std::string_view* line, std::string_view* word) {
  // The space is required, so the last word on a line can't be taken this way: from "12 34 x" it
  // takes "12" and leaves "34 x", and a lone "x" fails. Two spaces in a row give an empty word,
  // which is how an empty link target reads back.
  std::size_t space = line->find(' ');
  if (space == std::string_view::npos) return false;
  *word = line->substr(0, space);
  line->remove_prefix(space + 1);
  return true;
}

// Takes the next space-separated word of `line` as a number in its one spelling (no
// leading zeros, no "-0").
template <typename T>
bool TakeNumber(std::string_view* line, T* value) {
  std::string_view word;
  if (!TakeWord(line, &word) || word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value);
  // Refuses a number that overflows T, or has anything after its digits. "007" parses as 7, whose
  // spelling "7" differs, so it fails too.
  return ec == std::errc{} && end == word.data() + word.size() && std::to_string(*value) == word;
}

std::string Hex64(std::uint64_t v) {
  // Sixteen digits and the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool TakeHex64(std::string_view* line, std::uint64_t* value) {
  std::string_view word;
  if (!TakeWord(line, &word) || word.size() != 16) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, 16);
  // from_chars takes capital hex digits as well; the comparison with the lowercase spelling
  // refuses them.
  return ec == std::errc{} && end == word.data() + word.size() && Hex64(*value) == word;
}

std::string Octal4(unsigned mode) {
  char buf[8];
  // The mask leaves twelve bits, which is at most four octal digits, so the word has the width
  // TakeOctal4 demands: mode 0100644 is written "0644".
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

bool TakeOctal4(std::string_view* line, unsigned* value) {
  std::string_view word;
  if (!TakeWord(line, &word) || word.size() != 4) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, 8);
  return ec == std::errc{} && end == word.data() + word.size() && Octal4(*value) == word;
}

bool Kept(RecordedFile::Change c) {
  // The changes whose lines carry the kept_ fields; the encoder and the decoder both ask here, so
  // they agree on which words a line has.
  return c == RecordedFile::Change::kReplaced || c == RecordedFile::Change::kRemoved;
}

}  // namespace

std::string EncodeStepRecord(const StepRecord& record) {
  // The forms build on each other: the metadata form writes all that the proof form does and adds
  // owner, mode and time for a kept file that is no link.
  bool proof = record.form != kStepRecordFormSizes;
  bool metadata = record.form == kStepRecordFormMetadata;
  std::string text(metadata ? kRecordHeadMetadata : proof ? kRecordHeadProof : kRecordHeadSizes);
  text += "to: " + Escaped(record.to) + "\n";
  for (const RecordedFile& f : record.files) {
    std::vector<std::string> words = {ChangeWord(f.change)};
    if (f.change != RecordedFile::Change::kRemoved) {
      words.push_back(std::to_string(f.device));
      words.push_back(std::to_string(f.inode));
      words.push_back(std::to_string(f.size));
      words.push_back(std::to_string(f.mtime_ns));
    }
    if (Kept(f.change)) {
      words.push_back(std::to_string(f.kept_size));
      words.push_back(f.kept_link ? "link" : "file");
      if (proof && f.kept_link) {
        words.push_back(Escaped(f.kept_target, true));
      } else if (proof) {
        words.push_back(Hex64(f.kept_crc));
        words.push_back(f.same_file_as < 0 ? "-" : std::to_string(f.same_file_as));
        if (metadata) {
          words.push_back(std::to_string(f.kept_uid));
          words.push_back(std::to_string(f.kept_gid));
          words.push_back(Octal4(f.kept_mode));
          words.push_back(std::to_string(f.kept_mtime_ns));
        }
      }
    }
    // Last on the line, so its spaces need no escape: the decoder takes the whole rest of the line
    // as the path.
    words.push_back(Escaped(f.path));
    for (std::size_t i = 0; i < words.size(); ++i) text.append(i == 0 ? "" : " ").append(words[i]);
    text.push_back('\n');
  }
  text += "end " + std::to_string(record.files.size()) + "\n";
  return text;
}

bool DecodeStepRecord(std::string_view text, StepRecord* out) {
  // Filled here and moved to `out` only once the "end" line has been checked, so a failed decode
  // leaves the caller's record untouched.
  StepRecord record;
  // Each head includes its newline, so the shortest is no prefix of the other two and the order of
  // these tests doesn't matter.
  if (text.starts_with(kRecordHeadMetadata)) {
    record.form = kStepRecordFormMetadata;
    text.remove_prefix(kRecordHeadMetadata.size());
  } else if (text.starts_with(kRecordHeadProof)) {
    record.form = kStepRecordFormProof;
    text.remove_prefix(kRecordHeadProof.size());
  } else if (text.starts_with(kRecordHeadSizes)) {
    record.form = kStepRecordFormSizes;
    text.remove_prefix(kRecordHeadSizes.size());
  } else {
    return false;
  }
  bool proof = record.form != kStepRecordFormSizes;
  bool metadata = record.form == kStepRecordFormMetadata;
  auto next_line = [&](std::string_view* line) {
    std::size_t end = text.find('\n');
    // A line without its newline is refused, so a text cut short by even its last byte fails.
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
      // The count must match the files read and nothing may follow, so a lost or doubled file line
      // is noticed: "end 3" after two files fails.
      if (ec != std::errc{} || end != line.data() + line.size() || count != record.files.size() ||
          std::to_string(count) != line || !text.empty())
        return false;
      *out = std::move(record);
      return true;
    }
    RecordedFile f;
    if (word == "replaced") f.change = RecordedFile::Change::kReplaced;
    else if (word == "created") f.change = RecordedFile::Change::kCreated;
    else if (word == "replaced-new") f.change = RecordedFile::Change::kReplacedNew;
    else if (word == "removed" && proof) f.change = RecordedFile::Change::kRemoved;
    else return false;
    if (f.change != RecordedFile::Change::kRemoved &&
        (!TakeNumber(&line, &f.device) || !TakeNumber(&line, &f.inode) ||
         !TakeNumber(&line, &f.size) || !TakeNumber(&line, &f.mtime_ns)))
      return false;
    if (Kept(f.change)) {
      std::string_view kind;
      if (!TakeNumber(&line, &f.kept_size) || !TakeWord(&line, &kind)) return false;
      if (kind != "file" && kind != "link") return false;
      f.kept_link = kind == "link";
      if (proof && f.kept_link) {
        std::string_view target;
        if (!TakeWord(&line, &target) || !Unescaped(target, &f.kept_target, true)) return false;
      } else if (proof) {
        std::string_view same;
        if (!TakeHex64(&line, &f.kept_crc) || !TakeWord(&line, &same)) return false;
        if (same != "-") {
          std::string spelled(same);
          // TakeWord removed the space after the word, and TakeNumber needs one to find the word's
          // end.
          spelled.push_back(' ');
          std::string_view s = spelled;
          // The first name of the file comes first, and is a kept file itself.
          if (!TakeNumber(&s, &f.same_file_as) || f.same_file_as < 0 ||
              static_cast<std::size_t>(f.same_file_as) >= record.files.size())
            return false;
          const RecordedFile& first = record.files[static_cast<std::size_t>(f.same_file_as)];
          // References go one step deep: when files 0, 2 and 5 are one file, 2 and 5 both say 0,
          // and a 5 that says 2 is refused. The bound above counts only the files already read, so
          // a file can't name itself or a later one.
          if (!Kept(first.change) || first.kept_link || first.same_file_as >= 0) return false;
        }
        if (metadata && (!TakeNumber(&line, &f.kept_uid) || !TakeNumber(&line, &f.kept_gid) ||
                         !TakeOctal4(&line, &f.kept_mode) || !TakeNumber(&line, &f.kept_mtime_ns)))
          return false;
      }
    }
    if (!Unescaped(line, &f.path) || f.path.empty()) return false;
    record.files.push_back(std::move(f));
  }
}

}  // namespace virelo
