#pragma once
// The effect's controls in their two forms: the 79 canonical controls every other part reads, in
// the order of kParameters, and the 109 host rows After Effects and Premiere Pro show, in the
// order of kPresentation (index 0 of the host's parameter array is the input layer, so host row
// n is parameter index n). kChoices holds the items of the 29 popup controls.
//
// The tables are compile-time constants built from one source: the control schema of
// core/parameter_schema.h (labels, kinds, ranges, defaults, animation) and, in
// parameter_tables.cpp, what only the hosts need (panel group, disk id, display scale, popup
// items) and the panel layout. Host rows, ordinals and choice positions are derived, never
// written by hand; static assertions check the invariants below.
//
// Invariants: every canonical row of kPresentation names a control of kParameters with the same
// name, label, disk id and host row; host rows run 1..109 without gaps; every popup's items have
// the values 0, 1, 2, ... in order.

#include <array>
#include <cstdint>
#include <string_view>

namespace quorbelix::adobe::generated {

enum class ParameterKind : std::uint8_t {
  kFloat = 0,
  kPopup = 1,
  kInteger = 2,
  kCheckbox = 3,
};

struct ParameterDeclaration {
  std::string_view name;
  std::string_view label;
  std::string_view group;
  ParameterKind kind = ParameterKind::kFloat;
  std::uint32_t disk_id = 0;
  std::uint32_t ordinal = 0;  // position in kParameters plus one
  std::int32_t host_row = 0;
  // All in canonical units.
  double slider_min = 0;
  double slider_max = 0;
  double valid_min = 0;
  double valid_max = 0;
  double default_value = 0;
  double step = 0;
  bool animated = false;
  std::uint64_t first_choice = 0;  // into kChoices (popups only)
  std::uint64_t choice_count = 0;  // popups only
  double display_scale = 1;        // the host shows canonical × scale
};

enum class PresentationKind : std::uint8_t {
  kGroupStart = 0,
  kGroupEnd = 1,
  kControl = 2,
  kHostOnly = 3,
};

inline constexpr std::uint32_t kNoCanonicalIndex = 0xFFFFFFFFu;

struct PresentationDeclaration {
  PresentationKind kind = PresentationKind::kGroupStart;
  std::string_view name;
  std::string_view label;  // empty for group ends
  std::uint32_t disk_id = 0;
  std::uint32_t host_row = 0;
  std::uint32_t canonical_index = kNoCanonicalIndex;
  bool starts_collapsed = false;
};

struct ChoiceDeclaration {
  std::uint64_t value = 0;
  std::string_view label;
};

inline constexpr std::size_t kParameterCount = 79;
inline constexpr std::size_t kPresentationCount = 109;
inline constexpr std::size_t kChoiceCount = 86;

extern const std::array<ParameterDeclaration, kParameterCount> kParameters;
extern const std::array<PresentationDeclaration, kPresentationCount> kPresentation;
extern const std::array<ChoiceDeclaration, kChoiceCount> kChoices;

// Host rows of the host-only rows the system reads.
inline constexpr int kPreviewResolutionRow = 3;
inline constexpr int kSetupRow = 4;
inline constexpr int kEditorBindingRow = 106;
inline constexpr int kProjectStateRow = 107;
inline constexpr int kStateRefreshRow = 108;
inline constexpr int kStateStorageRow = 109;

// Items of the two host-only popups, joined as the host receives them.
inline constexpr std::string_view kPreviewResolutionItems = "Full Quality|2560 px|1920 px|1280 px|960 px";
inline constexpr std::string_view kSetupItems =
    "Select...|Rights and Generated-Detail Models...|Reopen setup...";

// Arbitrary-data ids of the project-state row.
inline constexpr short kProjectStateArbitraryIdAfterEffects = 2002;
inline constexpr short kProjectStateArbitraryIdPremiere = 1;

}  // namespace quorbelix::adobe::generated
