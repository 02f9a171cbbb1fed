#pragma once
// The host pixel encoding of an After Effects project, derived from what the host says of its
// working space (bits per channel, an OCIO colour-space name, or an ICC profile's name and
// approximate gamma) by fixed name rules. Pure and thread-safe.

#include <optional>
#include <string>
#include <string_view>

#include "host/adobe/host_access/ae_host_queries.h"
#include "imaging/host_encoding.h"

namespace quorbelix::adobe::ae {

// The encoding an OCIO colour-space name stands for, matched case-insensitively (ASCII); none
// for an empty name, for wide-gamut, HDR and log spaces, and for names the rules do not know.
std::optional<HostEncoding> EncodingForOcioName(std::string_view name);

struct AeInputEncoding {
  HostEncoding encoding = HostEncoding::kAuto;  // kAuto whenever `known` is false
  bool known = false;
  std::string description;  // logged, mixed into the render identity and shown
};

// 8 and 16 bpc projects are sRGB; a 32 bpc project is known only when OCIO names a known space,
// or its profile's gamma and name say sRGB or linear Rec.709.
AeInputEncoding EncodingForAfterEffects(const AeWorkingSpace& space);

}  // namespace quorbelix::adobe::ae
