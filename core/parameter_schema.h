#pragma once
// The host-independent description of the effect's controls: 25 face controls that drive the
// neural edit and 54 operational controls, as constant tables in a fixed order.
//
// The order of kFaceParameters is the order of the 25 numbers of the face-control vector; the
// host layer builds its canonical schema and host rows from both tables. Texts are constant
// and need no JSON escaping.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace quorbelix {

struct FaceParameterSpec {
  const char* id;
  const char* label;
  const char* group;
  double min;
  double max;
  double default_value;
  double increment;
  double hard_min;
  double hard_max;
};

enum class OperationalParameterKind : std::int32_t {
  kChoice = 0,   // a popup; min and max are the first and last item index
  kDouble = 1,
  kInteger = 2,
  kBoolean = 3,
};

// "choice", "double", "integer" or "boolean".
const char* OperationalParameterKindWord(OperationalParameterKind kind);

struct OperationalParameterSpec {
  const char* id;
  const char* label;
  OperationalParameterKind kind;
  double min;
  double max;
  double default_value;
  bool animates;  // the host may keyframe the control
};

inline constexpr std::size_t kFaceParameterCount = 25;
inline constexpr std::size_t kOperationalParameterCount = 54;

extern const std::array<FaceParameterSpec, kFaceParameterCount> kFaceParameters;
extern const std::array<OperationalParameterSpec, kOperationalParameterCount> kOperationalParameters;

std::span<const FaceParameterSpec> FaceParameterSchema();
std::span<const OperationalParameterSpec> OperationalParameterSchema();

// JSON text of each table, one row object per line (see the tools that consume it).
std::string SerializeParameterSchemaJson();
std::string SerializeOperationalParameterSchemaJson();

}  // namespace quorbelix
