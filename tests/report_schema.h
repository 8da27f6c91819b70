// The tests' tools for --json's documents, for the unit and the end-to-end tests alike:
// their check against doc/report.schema.json by Debian's python3-jsonschema, and the
// bytes a text field stands for.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace virelo::test {

// What the validator says of `documents` (the texts of JSON documents): "" when each is
// valid, else one line per fault, or why the validator could not run.
std::string SchemaFaults(const std::vector<std::string>& documents);

// The schema's text.
std::string ReportSchemaText();

// The bytes a document's field `key` stands for: its _bytes field decoded where it is
// there, else the field itself.
std::string Decoded(const nlohmann::json& object, const std::string& key);

}  // namespace virelo::test
