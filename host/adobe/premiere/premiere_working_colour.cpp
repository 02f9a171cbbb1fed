/*
 * Finds the colour encoding of the sequence around an effect through a chain of host queries: the
 * timeline, its colour space, that space's type and its SEI codes. The first query that fails
 * returns the answer as filled so far. EncodingForSeiCodes turns the codes into an encoding, or
 * into nothing.
 */
#include "host/adobe/premiere/premiere_working_colour.h"

#include <string>

#include "host/adobe/host_access/suite_scope.h"
#include "host/adobe/shared/premiere_graph.h"

namespace quorbelix::adobe {

// Primaries are tested first: 9 with transfer 1 gives nothing, while 1 with 8 gives kLinearRec709.
std::optional<HostEncoding> EncodingForSeiCodes(int primaries, int transfer) {
  if (primaries != 1) return std::nullopt;
  switch (transfer) {
    case 1:
    case 4:
    case 6:
    case 7:
    case 11:
    case 13:
    case 14:
    case 15: return HostEncoding::kSrgb;
    case 8: return HostEncoding::kLinearRec709;
    default: return std::nullopt;
  }
}

PremiereWorkingColour QueryPremiereWorkingColour(const PF_InData* in_data) {
  PremiereWorkingColour answer;
  if (in_data == nullptr) return answer;
  const std::optional<PrTimelineID> timeline = ContainingTimeline(in_data);
  if (!timeline) return answer;

  PrSDKColorSpaceID space{};
  {
    // The inner block ends this suite's scope before the colour suite's begins; `space` is
    // declared outside because the later queries read it.
    SuiteScope<PrSDKSequenceInfoSuite9> info(in_data, kPrSDKSequenceInfoSuite,
                                             kPrSDKSequenceInfoSuiteVersion9);
    if (!info || info->GetWorkingColorSpace == nullptr ||
        info->GetWorkingColorSpace(*timeline, &space) != 0) {
      return answer;
    }
    info.SetSucceeded(true);
  }

  SuiteScope<PrSDKColorManagementSuite1> colour(in_data, kPrSDKColorManagementSuite,
                                                kPrSDKColorManagementSuiteVersion1);
  A_long type = 0;
  if (!colour || colour->GetColorSpaceType == nullptr || colour->GetColorSpaceType(&space, &type) != 0) {
    return answer;
  }
  colour.SetSucceeded(true);
  // Only colour spaces of types 3 and 5 are described by SEI colour codes.
  if (type != 3 && type != 5) {
    answer.name = "premiere-type-" + std::to_string(type);
    return answer;
  }
  // These presets do not reach the answer: a failed query returns before they are read.
  PrSDKColorSEICodes codes{{1, 1, 1, 8, 0, 0, 0}};
  if (colour->GetSEICodes == nullptr || colour->GetSEICodes(&space, &codes) != 0) return answer;
  const int primaries = codes.codes[0];
  const int transfer = codes.codes[1];
  // Named even when no encoding follows, so the render path can tell the user which space it met.
  answer.name =
      "premiere-sei-primaries-" + std::to_string(primaries) + "-transfer-" + std::to_string(transfer);
  answer.encoding = EncodingForSeiCodes(primaries, transfer);
  return answer;
}

}  // namespace quorbelix::adobe
