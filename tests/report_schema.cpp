// Runs tests/report_schema_check.py over documents written to a temporary directory;
// decodes a field's _bytes.
#include "tests/report_schema.h"

#include "tests/test_util.h"

namespace virelo::test {

std::string SchemaFaults(const std::vector<std::string>& documents) {
  TempDir dir;
  // The script comes first, then the schema, then one file per document, numbered by its place in
  // the list.
  std::vector<std::string> args = {VIRELO_SOURCE_DIR "/tests/report_schema_check.py",
                                   VIRELO_SOURCE_DIR "/doc/report.schema.json"};
  for (std::size_t i = 0; i < documents.size(); ++i) {
    std::string name = dir / ("document-" + std::to_string(i) + ".json");
    WriteFile(name, Bytes(documents[i].begin(), documents[i].end()));
    args.push_back(name);
  }
  RunResult r = Run(VIRELO_PYTHON3, dir.path(), {}, args);
  // Both conditions are needed: output with exit code 0 still counts as a fault, and a nonzero
  // exit without output still gives a non-empty result.
  if (r.exit_code == 0 && r.out.empty()) return "";
  return "validator exit " + std::to_string(r.exit_code) + ":\n" + r.out;
}

std::string ReportSchemaText() {
  Bytes b = ReadFile(VIRELO_SOURCE_DIR "/doc/report.schema.json");
  return std::string(b.begin(), b.end());
}

// Where _bytes exists it wins, since the field then holds only the escaped form. Two hex digits
// make one byte: "626bff" gives 62, 6b, ff. A key with neither field throws.
std::string Decoded(const nlohmann::json& object, const std::string& key) {
  if (!object.contains(key + "_bytes")) return object.at(key).get<std::string>();
  std::string hex = object.at(key + "_bytes").get<std::string>();
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace virelo::test
