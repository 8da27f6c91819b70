// Progress lines on the console.
#include "steps/step.h"

#include "base/text.h"
#include "env/interrupt.h"

namespace virelo {
namespace {
// The stream whose progress line has its label but no result yet.
std::FILE* g_open_line = nullptr;
}  // namespace

void Say(Step& step, const char* label) {
  std::fputs(Printable(label).c_str(), step.out);
  std::fflush(step.out);
  g_open_line = step.out;
  step.progress.SetLabel(Printable(label));
}

void EndLine(Step& step, const std::string& text) {
  step.progress.Erase();
  std::fputs(Printable(text).c_str(), step.out);
  std::fputc('\n', step.out);
  std::fflush(step.out);
  g_open_line = nullptr;
  step.progress.WriteNotes();
}

bool Fail(Step& step, const Failure& failure) {
  EndLine(step, Interrupted() ? std::string("INTERRUPTED") : failure.Text());
  return false;
}

void EndOpenLine(std::FILE* out, const std::string& text) {
  if (g_open_line != out) return;
  std::fputs(Printable(text).c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
  g_open_line = nullptr;
}

StagedFile* StageOrFail(Step& step, const std::string& target, const std::string& create_error) {
  IoStatus created;
  Outcome obstacle;
  StagedFile* file = step.commit.Stage(target, &created, &obstacle);
  if (file != nullptr) return file;
  Fail(step, obstacle ? *obstacle : IoFailure(create_error, created));
  return nullptr;
}

}  // namespace virelo
