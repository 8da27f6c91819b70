// Progress lines on the console.
#include "steps/step.h"

#include "base/text.h"
#include "env/interrupt.h"

namespace virelo {
// Writes the console line of each conversion and keeps `line_open` in step with it. Say opens the
// line; EndLine closes it with a result, and Fail goes through EndLine, so a conversion should
// call just one of them per label. EndOpenLine does nothing once the line is closed.
void Say(Step& step, const char* label) {
  std::fputs(Printable(label).c_str(), step.out);
  std::fflush(step.out);
  step.line_open = true;
  step.progress.SetLabel(Printable(label));
}

void EndLine(Step& step, const std::string& text) {
  step.progress.Erase();
  std::fputs(Printable(text).c_str(), step.out);
  std::fputc('\n', step.out);
  std::fflush(step.out);
  step.line_open = false;
  step.progress.WriteNotes();
}

bool Fail(Step& step, const Failure& failure) {
  // Tested first, so a stopped run shows "INTERRUPTED" in place of whatever error was passed in.
  if (Interrupted()) {
    EndLine(step, "INTERRUPTED");
    return false;
  }
  EndLine(step, failure.Text());
  if (std::string line = failure.PathLine(); !line.empty()) {
    std::fputs(Printable(line).c_str(), step.out);
    std::fputc('\n', step.out);
    std::fflush(step.out);
  }
  return false;
}

void EndOpenLine(Step& step, const std::string& text) {
  if (!step.line_open) return;
  std::fputs(Printable(text).c_str(), step.out);
  std::fputc('\n', step.out);
  std::fflush(step.out);
  step.line_open = false;
}

StagedFile* StageOrFail(Step& step, const std::string& target, const std::string& create_error) {
  IoStatus created;
  Outcome obstacle;
  StagedFile* file = step.commit.Stage(target, &created, &obstacle);
  if (file != nullptr) return file;
  // An obstacle takes precedence; `created` supplies the reason only when there is none.
  Fail(step, obstacle ? *obstacle : IoFailure(create_error, created, StagingNameFor(target)));
  return nullptr;
}

}  // namespace virelo
