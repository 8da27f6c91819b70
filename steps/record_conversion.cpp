// The shared record-file conversion loop.
#include "steps/record_conversion.h"

#include <vector>

#include "base/text.h"
#include "env/record_reader.h"

namespace virelo {

// Rewrites one data file record by record through a move table, leaving the result staged for the
// step's commit. ConvertRecordFile reports failures itself through Fail, so RunRecordConversion
// ends the progress line only for the other two results. DeclareRecordFile announces the same path
// and sizes without converting anything, so both must follow the same RecordConversion.
ConversionResult ConvertRecordFile(Step& step, const RecordConversion& c) {
  std::string old_path = BuildPath({step.data_path, c.data_name});
  RecordFile old_file(step.env());
  IoStatus opened = old_file.OpenExisting(old_path, c.old_size);
  if (opened.code == kIoFileNotFound) return ConversionResult::kNotFound;
  if (!opened.ok()) {
    Fail(step, IoFailure(c.open_error, opened, old_path));
    return ConversionResult::kFailed;
  }

  step.commit.inputs().Note(old_path, old_file.descriptor());

  StagedFile* staged = StageOrFail(step, old_path, c.create_error);
  if (staged == nullptr) return ConversionResult::kFailed;

  // The prepared moves are cached by the table's address and the record sizes, so c.moves must
  // point to a table that lives as long as the process.
  const std::span<const Move> moves = PreparedMoves(c.moves, c.old_size, c.new_size);
  // The context lives outside the callback, so record numbers run on from one chunk to the next.
  MoveContext ctx{1, step.root_path, &step.run.cut_lengths[old_path]};
  step.progress.StartRecords(step.env().Size(old_file.descriptor()), c.old_size);
  IoStatus read = ReadRecordRuns(old_file, c.old_size, [&](ConstBytes run) {
    // Each new record is built where it will be written from, a chunk's records at once.
    std::size_t records = run.size() / c.old_size;
    // For 3 records growing from 100 to 120 bytes this reserves 360, and `out` steps through
    // offsets 0, 120 and 240.
    std::uint8_t* out = staged->Reserve(records * c.new_size).data();
    for (std::size_t at = 0; at < run.size(); at += c.old_size, out += c.new_size) {
      ApplyMoves(moves, run.subspan(at, c.old_size), Bytes(out, c.new_size), ctx);
      ++ctx.record_number;
      step.progress.Advance();
    }
    staged->Advance(records * c.new_size);
  });
  old_file.Close();
  if (!read.ok()) {
    Fail(step, IoFailure("UNABLE TO READ " + UpperCase(c.data_name), read, old_path));
    return ConversionResult::kFailed;
  }
  IoStatus written = staged->Finish();
  if (!written.ok()) {
    Fail(step, IoFailure("UNABLE TO WRITE " + UpperCase(StagingNameFor(c.data_name)), written,
                         staged->staged_path()));
    return ConversionResult::kFailed;
  }
  // The counter already stands at the next record: after 5 records it is 6, and an empty file
  // notes 0.
  step.progress.NoteRecords(old_path, ctx.record_number - 1);
  return ConversionResult::kConverted;
}

void DeclareRecordFile(const Installation& inst, Declarer& d, const RecordConversion& c,
                       std::string missing_text) {
  std::string path = BuildPath({inst.data_path, c.data_name});
  const ProbedInput& in = d.Reads({path, c.old_size, std::move(missing_text)});
  // A trailing partial record is not counted: 250 bytes of 100-byte records make 2, so 240 bytes
  // at a new size of 120.
  if (in.found()) d.Writes({path, static_cast<std::uint64_t>(in.records()) * c.new_size});
}

bool RunRecordConversion(Step& step, const char* label, const RecordConversion& conversion,
                         const char* not_found_text) {
  Say(step, label);
  switch (ConvertRecordFile(step, conversion)) {
    // A missing file counts as success here, so the step goes on to its next conversion.
    case ConversionResult::kNotFound: EndLine(step, not_found_text); return true;
    case ConversionResult::kConverted: EndLine(step, "Success"); return true;
    case ConversionResult::kFailed: return false;
  }
  return false;
}

}  // namespace virelo
