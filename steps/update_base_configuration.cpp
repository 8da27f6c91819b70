// steps/update_base_configuration.cpp - the configuration record in "virelo.dat" to the
// 1.12 A39 layout. The converted record is handed to the step, which writes it with the
// new version when the whole step commits; until then "virelo.dat" is unchanged.
#include <vector>

#include "base/sizes.h"
#include "commit/file_names.h"
#include "env/record_reader.h"
#include "records/config.h"
#include "steps/moves.h"
#include "steps/step.h"

namespace virelo {
namespace {

// The record keeps its bytes except where a move changes them.
constexpr Move kConfigMoves[] = {
    Copy(0, 0, 5282),
    Zero(2586, 210),
    Zero(1137, 21),
    Zero(4391, 22),
    Zero(4414, 22),
    Zero(4471, 33),
    Zero(4639, 7),
    Zero(4735, 31),
    Zero(4883, 399),
    Zero(13, 4),
    Byte(4525, 0),
    String(4558, 503, 80),  // length and characters only: the rest of 4558 keeps its bytes
    Byte(4727, 1),
    Byte(4728, 0),
};
static_assert(MovesFit(kConfigMoves, layout::config::kRecordSize, layout::config::kRecordSize));

constexpr const char* kLabel = "Updating Base configuration to 1.12 : ";

// A file that ends before the record does: the step can never be done.
Failure TooShort(std::int64_t size) {
  return Failure{"VIRELO.DAT IS TOO SHORT", 0,
                 "it holds " + Grouped(static_cast<std::uint64_t>(size)) + " of the " +
                     Grouped(layout::config::kRecordSize) + " bytes of the configuration record",
                 kConfigFileName};
}

}  // namespace

bool UpdateBaseConfiguration(Step& step) {
  Say(step, kLabel);
  RecordFile file(step.env());
  IoStatus opened = file.OpenExisting(kConfigFileName, 1);
  if (!opened.ok()) return Fail(step, IoFailure("CANNOT OPEN VIRELO.DAT", opened, kConfigFileName));
  step.commit.inputs().Note(file.path(), file.descriptor());

  std::vector<std::uint8_t> old(layout::config::kRecordSize);
  std::uint32_t got = 0;
  IoStatus read = file.ReadCounted(old.data(), static_cast<std::uint32_t>(old.size()), &got);
  file.Close();
  if (!read.ok()) return Fail(step, IoFailure("UNABLE TO READ VIRELO.DAT", read, kConfigFileName));
  if (got < layout::config::kRecordSize) return Fail(step, TooShort(got));

  std::vector<std::uint8_t> record(layout::config::kRecordSize);
  ApplyMoves(kConfigMoves, old, record, MoveContext{1, {}, &step.run.cut_lengths[kConfigFileName]});
  step.config = std::move(record);
  EndLine(step, "Success");
  return true;
}

void DeclareBaseConfiguration(const Installation&, Declarer& d) {
  InputDeclaration config{kConfigFileName, 0, std::string(kLabel) + "CANNOT OPEN VIRELO.DAT"};
  config.min_size = layout::config::kRecordSize;
  config.too_short = [](std::int64_t size) { return kLabel + TooShort(size).Text(); };
  // The record is rewritten with the step's new version, which every step writes.
  d.Reads(config);
}

}  // namespace virelo
