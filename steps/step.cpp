// Progress lines on the console.
#include "steps/step.h"

namespace virelo {

std::string StagingPath(const std::string& target) { return target + ".upgrading"; }

void Say(Step& step, const char* label) {
  std::fputs(label, step.out);
  std::fflush(step.out);
}

void EndLine(Step& step, const std::string& text) {
  step.progress.Erase();
  std::fputs(text.c_str(), step.out);
  std::fputc('\n', step.out);
  std::fflush(step.out);
  step.progress.WriteNotes();
}

bool Fail(Step& step, const Failure& failure) {
  EndLine(step, failure.Text());
  return false;
}

}  // namespace virelo
