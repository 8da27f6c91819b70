// The report as one JSON document, for scripts: what --json prints on standard output
// instead of the lines. Its form is doc/report.schema.json's, and the manual page's
// section JSON OUTPUT tells each field.
//
// Text that is not well-formed UTF-8 (a file name is bytes) is never dropped or
// replaced: such a field X is written with every byte that begins no well-formed
// sequence as the four characters \xHH (upper-case hex), and a field X_bytes beside it
// holds every byte of the text as two lower-case hex digits. X_bytes is there only
// when X is not well-formed; where it is, it is the exact value.
#pragma once

#include <string>
#include <string_view>

#include "driver/report.h"

namespace virelo {

// The version of the document's form, "format" in it: a script can tell a change that
// removes or retypes a field by it. Fields are added without a new format.
inline constexpr int kReportFormat = 1;

// The document, indented, with a line end after it. It is well-formed UTF-8 whatever
// bytes the report holds.
std::string ReportJson(const Report& report);

// The two forms of one text the document carries, as the header above tells them.
std::string JsonShownText(std::string_view text);  // \xHH for bytes that begin no sequence
std::string JsonTextBytes(std::string_view text);  // every byte as two hex digits

}  // namespace virelo
