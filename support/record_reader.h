// Reads every whole record of an open file in large chunks (one system read per chunk,
// not per record); a trailing part shorter than one record is not handed over.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "support/bytes.h"
#include "support/file_io.h"

namespace virelo {

// Calls `each` with every whole record from the file's current position on. Returns the
// status of the first failed read (the file then stops being read).
IoStatus ReadRecords(RecordFile& file, std::uint32_t record_size,
                     const std::function<void(ConstBytes)>& each);

// Reads the rest of a file opened with a record size of 1, whatever its length.
IoStatus ReadRest(RecordFile& file, std::vector<std::uint8_t>* out);

}  // namespace virelo
