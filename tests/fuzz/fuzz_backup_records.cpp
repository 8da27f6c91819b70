// libFuzzer target: a backup's step record and its manifest, read from arbitrary bytes
// on an in-memory Env. Any bytes give a clear refusal (a record that does not decode, a
// manifest refused with a reason) or what they hold, never a crash; a record that
// decodes encodes to the same bytes, and its kept files are checked against a kept file
// of a few bytes (and a kept link) without a fault. Every file opened is closed.
//
// Input: a flag byte (bit 0 clear: the rest is a step record; set: a manifest), then the
// file's bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commit/backup_dir.h"
#include "commit/backup_record.h"
#include "commit/file_names.h"
#include "commit/kept_proof.h"
#include "tests/model_env.h"

namespace {

constexpr const char* kDir = "/bk";

void CheckRecord(virelo::ModelEnv& env, const std::string& text) {
  virelo::StepRecord record;
  if (!virelo::DecodeStepRecord(text, &record)) return;
  if (virelo::EncodeStepRecord(record) != text) std::abort();  // two spellings of one record
  // Read back through the backup directory as the restore reads it.
  if (env.WriteFile(std::string(kDir) + "/" + virelo::StepRecordName(record.to), text) != 0) return;
  virelo::StepRecord read;
  int r = virelo::ReadStepRecord(env, kDir, record.to, &read);
  if (r == 0 && !(read == record)) std::abort();
  for (const virelo::RecordedFile& f : record.files) {
    virelo::FileInfo info;
    for (const char* kept : {"/bk/kept", "/bk/link", "/bk/missing"}) {
      std::string why = virelo::KeptFileMismatch(env, kept, f, record.form, &info);
      if (why.empty() && std::string(kept) == "/bk/missing") std::abort();
    }
  }
}

void CheckManifest(virelo::ModelEnv& env, const std::string& text) {
  if (env.WriteFile(virelo::BackupManifestPath(kDir), text) != 0) std::abort();
  virelo::BackupManifest manifest;
  if (virelo::Outcome f = virelo::ReadBackupManifest(env, kDir, &manifest)) {
    if (f->Text().empty()) std::abort();  // a refusal says why
    return;
  }
  std::string marked;
  if (virelo::Outcome f = virelo::MarkedBackupManifest(env, kDir, &marked)) std::abort();
  // Marked exactly when it did not say so already, and then it reads as restored.
  if (marked.empty() != manifest.restored && text.find("\nrestored: yes\n") == std::string::npos)
    std::abort();
  if (!marked.empty()) {
    if (env.WriteFile(virelo::BackupManifestPath(kDir), marked) != 0) std::abort();
    virelo::BackupManifest again;
    if (virelo::ReadBackupManifest(env, kDir, &again) || !again.restored) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static virelo::ModelEnv* base = [] {
    auto* e = new virelo::ModelEnv;
    if (e->MakeDirectories(kDir) != 0 || e->WriteFile("/bk/kept", std::string("kept bytes")) != 0 ||
        e->MakeSymlink("users real", "/bk/link") != 0)
      std::abort();
    return e;
  }();
  static virelo::ModelEnv env;
  env.ResetTo(*base);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) CheckRecord(env, text);
  else CheckManifest(env, text);
  if (env.open_files() != 0) std::abort();  // a descriptor leaked
  return 0;
}
