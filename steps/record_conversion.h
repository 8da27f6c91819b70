// The shape that the record-file conversions share: open the old file (a missing one is
// nothing to convert), stage the new file, convert every whole record by a move table,
// append it, and finish the staged file (under the data file's staging name) for the
// step's commit.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "steps/moves.h"
#include "steps/step.h"

namespace virelo {

struct RecordConversion {
  std::string data_name;    // the old file, in DataPath: "users.dat"
  std::uint32_t old_size;
  std::uint32_t new_size;
  std::span<const Move> moves;
  std::string open_error;   // text when the old file exists but cannot be opened
  std::string create_error; // text when the new file cannot be created
};

enum class ConversionResult { kConverted, kNotFound, kFailed };

// Runs the conversion. A failure's text ends the progress line; kNotFound and
// kConverted leave the line to the caller.
ConversionResult ConvertRecordFile(Step& step, const RecordConversion& conversion);

// Declares the conversion's old file and its replacement, of the new size. A missing old
// file is passed over, unless `missing_text` (the text after the label) says it fails.
void DeclareRecordFile(const Installation& inst, Declarer& d, const RecordConversion& conversion,
                       std::string missing_text = {});

// For the conversions of the 1.12 A39 step: label, conversion, and the result text.
bool RunRecordConversion(Step& step, const char* label, const RecordConversion& conversion,
                         const char* not_found_text);

}  // namespace virelo
