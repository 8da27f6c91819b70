// What a conversion declares of its files, beside its moves: each file it reads (and
// whether its step fails or passes over it when it is missing), each file it writes, and
// how large the staged copy will be, from the input's size and records. The plan, the
// checks made before the first step, the backup, the preview and the space estimate
// are all derived from these declarations; no one lists a step's files a second time.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/failure.h"
#include "env/env.h"

namespace virelo {

struct BaseLists;

// What the declarations are given: the installation's paths and its base lists.
struct Installation {
  std::string data_path;
  const BaseLists* bases = nullptr;
};

// A file a conversion reads.
struct InputDeclaration {
  InputDeclaration(std::string p, std::uint32_t size, std::string missing = {})
      : path(std::move(p)), record_size(size), missing_text(std::move(missing)) {}
  std::string path;
  std::uint32_t record_size = 0;  // 0 for a file read whole
  // A missing file fails the step with this text after the conversion's label (the
  // system's reason follows); empty when a missing file is only passed over.
  std::string missing_text;
  bool keeps_trailing = false;  // a lastread file keeps a trailing partial record
  // The conversion fails on a file shorter than this; too_short gives its progress line.
  std::int64_t min_size = 0;
  std::string (*too_short)(std::int64_t size) = nullptr;
};

// An input as the tree holds it now.
struct ProbedInput {
  // 0 when it is there (ENOENT: missing; EISDIR: a directory; ENXIO: a FIFO, socket or
  // device, which `kind` names; ...)
  int error = 0;
  FileKind kind = FileKind::kOther;  // what the name leads to
  bool through_link = false;         // the name itself is a link
  std::int64_t size = 0;
  std::uint32_t record_size = 0;
  std::int64_t records() const { return record_size == 0 ? 0 : size / record_size; }
  bool found() const { return error == 0; }
};

// A file a conversion writes: its replacement is staged under its staging name.
struct OutputDeclaration {
  OutputDeclaration(std::string p, std::uint64_t bytes, bool skippable = false)
      : path(std::move(p)), staged_bytes(bytes), may_be_skipped(skippable) {}
  std::string path;
  std::uint64_t staged_bytes = 0;
  // A scan file of a base that had none: a step that cannot create it passes the base
  // over ("CANNOT CREATE NEW SCAN FILE") instead of failing.
  bool may_be_skipped = false;
};

class Declarer {
 public:
  virtual ~Declarer() = default;
  virtual const ProbedInput& Reads(const InputDeclaration& input) = 0;
  virtual void Writes(const OutputDeclaration& output) = 0;
};

}  // namespace virelo
