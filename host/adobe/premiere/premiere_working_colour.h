#pragma once
// The working colour space of the Premiere Pro sequence that holds the effect. Premiere hands the
// effect pixels in that space without saying which one it is; the render path asks here before a
// render and passes the answer on with the render arguments.
//
// Called on a host render thread; keeps no state and never fails: every failure leaves the
// answer's fields at their defaults. Suites are acquired for each use and released at once.

#include <optional>
#include <string>

#include "imaging/host_encoding.h"
#include "platform/host_sdk/effect_api.h"

namespace quorbelix::adobe {

struct PremiereWorkingColour {
  // Set only for a colour space the renderer can convert: BT.709 primaries with an sRGB-like or
  // linear transfer.
  std::optional<HostEncoding> encoding;
  // "premiere-type-<n>" or "premiere-sei-primaries-<p>-transfer-<t>"; empty when the colour space
  // could not be read.
  std::string name;
};

// The encoding of a colour space given by its SEI colour codes (ITU-T H.273): with primaries 1
// (BT.709), transfer 1, 4, 6, 7, 11, 13, 14 or 15 is sRGB and 8 is linear Rec.709; anything else
// has none.
std::optional<HostEncoding> EncodingForSeiCodes(int primaries, int transfer);

// The sequence's working colour: the timeline through "PF Utility Suite" 11, its working colour
// space through "MediaCore Sequence Info Suite" 9, the space's type and SEI codes through
// "Color Management Suite" 1.
PremiereWorkingColour QueryPremiereWorkingColour(const PF_InData* in_data);

}  // namespace quorbelix::adobe
