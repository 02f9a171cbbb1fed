/*
 * Hands out views of the two constant control tables and renders each table as JSON text. Both
 * serializers pass a row-writing lambda to SerializeRows, which adds the frame, braces and commas,
 * so the outputs differ only in their row fields. A field added to a spec struct stays out of the
 * JSON until its lambda writes it.
 */
#include "core/parameter_schema.h"

#include <sstream>

namespace quorbelix {

const char* OperationalParameterKindWord(OperationalParameterKind kind) {
  switch (kind) {
    case OperationalParameterKind::kChoice: return "choice";
    case OperationalParameterKind::kDouble: return "double";
    case OperationalParameterKind::kInteger: return "integer";
    case OperationalParameterKind::kBoolean: return "boolean";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn when a new kind lacks a case.
  return "choice";
}

// The span points at a constexpr array with static lifetime, so callers may keep it.
std::span<const FaceParameterSpec> FaceParameterSchema() { return kFaceParameters; }
std::span<const OperationalParameterSpec> OperationalParameterSchema() { return kOperationalParameters; }

namespace {

// Rows are written by `write_row(stream, row)`; the frame and separators are shared.
template <typename Row, typename WriteRow>
std::string SerializeRows(std::span<const Row> rows, WriteRow write_row) {
  std::ostringstream out;  // default formatting: six significant digits, no trailing zeros
  out << "{\n  \"parameters\": [\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out << "    {";
    write_row(out, rows[i]);
    // JSON forbids a trailing comma, so the last row gets none; an empty table still yields a
    // valid empty array.
    out << "}" << (i + 1 < rows.size() ? "," : "") << "\n";
  }
  out << "  ]\n}\n";
  return out.str();
}

}  // namespace

std::string SerializeParameterSchemaJson() {
  return SerializeRows(FaceParameterSchema(), [](std::ostream& out, const FaceParameterSpec& row) {
    out << "\"id\": \"" << row.id << "\", \"label\": \"" << row.label << "\", \"group\": \"" << row.group
        << "\", \"min\": " << row.min << ", \"max\": " << row.max << ", \"hard_min\": " << row.hard_min
        << ", \"hard_max\": " << row.hard_max << ", \"default\": " << row.default_value
        << ", \"increment\": " << row.increment;
  });
}

std::string SerializeOperationalParameterSchemaJson() {
  return SerializeRows(OperationalParameterSchema(), [](std::ostream& out,
                                                        const OperationalParameterSpec& row) {
    // The numbers stay numeric for every kind, so a boolean row's default prints as 0 or 1, while
    // animates prints as a JSON true or false.
    out << "\"id\": \"" << row.id << "\", \"label\": \"" << row.label << "\", \"kind\": \""
        << OperationalParameterKindWord(row.kind) << "\", \"min\": " << row.min << ", \"max\": " << row.max
        << ", \"default\": " << row.default_value << ", \"animates\": " << (row.animates ? "true" : "false");
  });
}

}  // namespace quorbelix
