/*
 * Turns what After Effects reports of a working space into a host encoding by searching
 * lower-cased names for fixed substrings. EncodingForAfterEffects lets an OCIO name decide first,
 * through EncodingForOcioName, then the bit depth, then the profile's gamma and name. A space that
 * no rule matches keeps kAuto with known false, yet its description is still filled in.
 */
#include "host/adobe/host_access/ae_colour_encoding.h"

#include <cmath>

namespace quorbelix::adobe::ae {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Contains(std::string_view text, std::string_view part) {
  return part.empty() || text.find(part) != std::string_view::npos;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (const std::string_view part : parts) {
    if (Contains(text, part)) return true;
  }
  return false;
}

bool NamesRec709Primaries(std::string_view text) { return ContainsAny(text, {"709", "srgb", "hdtv"}); }

}  // namespace

std::optional<HostEncoding> EncodingForOcioName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string lower = Lower(name);
  // The first matching rule wins, so a name holding both "acescct" and "ap1" is accepted before
  // the next test can reject it for "ap1".
  if (Contains(lower, "acescct")) return HostEncoding::kAcesCctAp1;
  if (ContainsAny(lower, {"acescg", "aces2065", "ap0", "ap1"})) return std::nullopt;
  if (Contains(lower, "davinci") && Contains(lower, "intermediate")) {
    return HostEncoding::kDaVinciIntermediateWideGamut;
  }
  // Linear names also carry primaries, so this runs before the sRGB rule: "Linear Rec.709 (sRGB)"
  // must give kLinearRec709, not kSrgb.
  if (ContainsAny(lower, {"linear", "lin_", "scene-linear"})) {
    if (NamesRec709Primaries(lower)) return HostEncoding::kLinearRec709;
    return std::nullopt;
  }
  if (ContainsAny(lower, {"2020", "p3", "pq", "hlg", "log"})) return std::nullopt;
  if (NamesRec709Primaries(lower)) return HostEncoding::kSrgb;
  return std::nullopt;
}

AeInputEncoding EncodingForAfterEffects(const AeWorkingSpace& space) {
  AeInputEncoding result;
  // An unrecognised OCIO name ends as unknown even at 8 bpc; bit depth and gamma are then not
  // consulted.
  if (space.ocio) {
    if (const auto encoding = EncodingForOcioName(space.ocio_working_space)) {
      result.encoding = *encoding;
      result.known = true;
    }
    result.description = "ocio:" + space.ocio_working_space;
    return result;
  }
  if (space.bits_per_channel <= 31) {
    result.encoding = HostEncoding::kSrgb;
    result.known = true;
    result.description = std::to_string(space.bits_per_channel) + " bpc";
    return result;
  }
  const double gamma = space.approximate_gamma;
  if (space.has_gamma && std::isfinite(gamma)) {
    const std::string display =
        space.profile_description.empty() ? std::string("32 bpc working space") : space.profile_description;
    const std::string lower = Lower(display);
    // With "sRGB" in the name, gamma 1.02 gives linear Rec.709, 2.2 gives sRGB and 1.3 stays
    // unknown. The fallback text names no primaries, so a profile without a description stays
    // unknown too.
    if (std::fabs(gamma - 1.0) <= 0.05) {
      if (NamesRec709Primaries(lower)) {
        result.encoding = HostEncoding::kLinearRec709;
        result.known = true;
      }
      result.description = display + " (linear)";
      return result;
    }
    if (gamma > 1.5 && NamesRec709Primaries(lower) && !Contains(lower, "2020")) {
      result.encoding = HostEncoding::kSrgb;
      result.known = true;
    }
    result.description = display;
    return result;
  }
  result.description = "32 bpc, working space unknown";
  return result;
}

}  // namespace quorbelix::adobe::ae
