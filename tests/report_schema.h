// The check of --json's documents against doc/report.schema.json, by Debian's
// python3-jsonschema, for the unit and the end-to-end tests alike.
#pragma once

#include <string>
#include <vector>

namespace virelo::test {

// What the validator says of `documents` (the texts of JSON documents): "" when each is
// valid, else one line per fault, or why the validator could not run.
std::string SchemaFaults(const std::vector<std::string>& documents);

// The schema's text.
std::string ReportSchemaText();

}  // namespace virelo::test
