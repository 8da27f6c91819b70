// Reading data files for a conversion: a whole file, and every whole record in large
// chunks (one system read per chunk, not per record; a trailing part shorter than a
// record is not handed over).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "env/file_io.h"
#include "env/input_watch.h"

namespace virelo {

class Env;

// Reads a whole file. Sets *open_failed when the failure (if any) was the open's, so a
// caller can tell a missing file (code 2 there) from a damaged one. With a `watch`, the
// file is noted there once it is open.
IoStatus ReadWholeFile(Env& env, std::string_view path, std::vector<std::uint8_t>* out,
                       bool* open_failed, InputWatch* watch = nullptr,
                       NameOf whose = NameOf::kInstallation);

// Calls `each` with every whole record from the file's current position on. Returns the
// status of the first failed read (the file then stops being read).
IoStatus ReadRecords(RecordFile& file, std::uint32_t record_size,
                     const std::function<void(ConstBytes)>& each);

}  // namespace virelo
