// The host encoding of an After Effects working space: OCIO names and profile rules.

#include "host/adobe/host_access/ae_colour_encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorbelix::adobe::ae {
namespace {

// Checks how the colour settings of a host become the encoding the effect works in. One table
// gives bare names to EncodingForOcioName, where no value means that the name settles nothing. The
// other builds whole working spaces with Space and compares the encoding, the known flag and the
// description that EncodingForAfterEffects answers. The two meet in the OCIO rows, where the name
// decides and the profile is passed over.
TEST(AeColourEncodingTest, OcioNamesWhateverTheirCase) {
  struct Case {
    const char* name;
    std::optional<HostEncoding> encoding;
  };
  // Some rows hold words of several rules, so they fix the order too. "Linear Rec.709 (sRGB)" must
  // come out linear although it also says sRGB, and "sRGB Log" must give nothing although plain
  // "sRGB" gives kSrgb.
  const Case cases[] = {
      {"ACEScct", HostEncoding::kAcesCctAp1},
      {"ACES - ACEScct", HostEncoding::kAcesCctAp1},
      {"ACES - ACEScg", std::nullopt},
      {"ACES2065-1", std::nullopt},
      {"Utility - Linear - AP1", std::nullopt},
      {"DaVinci Intermediate WG", HostEncoding::kDaVinciIntermediateWideGamut},
      {"DaVinci Wide Gamut", std::nullopt},  // needs both words
      {"DAVINCI WIDE GAMUT INTERMEDIATE", HostEncoding::kDaVinciIntermediateWideGamut},
      {"Linear Rec.709 (sRGB)", HostEncoding::kLinearRec709},
      {"lin_srgb", HostEncoding::kLinearRec709},
      {"scene-linear HDTV", HostEncoding::kLinearRec709},
      {"Linear Rec.2020", std::nullopt},
      {"Linear P3-D65", std::nullopt},
      {"Rec.2020 PQ", std::nullopt},
      {"Rec.709 HLG", std::nullopt},  // rule 5 comes before rule 6
      {"sRGB Log", std::nullopt},
      {"Display P3", std::nullopt},
      {"sRGB", HostEncoding::kSrgb},
      {"Gamma 2.4 Rec.709", HostEncoding::kSrgb},
      {"HDTV", HostEncoding::kSrgb},
      {"Raw", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodingForOcioName(c.name), c.encoding);
  }
}

// A missing gamma is stored as 0.0 with has_gamma false, so the flag has to be read before the
// value.
AeWorkingSpace Space(int bpc, std::optional<float> gamma, std::string profile) {
  AeWorkingSpace space;
  space.bits_per_channel = bpc;
  space.has_gamma = gamma.has_value();
  space.approximate_gamma = gamma.value_or(0.0f);
  space.profile_description = std::move(profile);
  return space;
}

TEST(AeColourEncodingTest, WorkingSpaces) {
  // Without OCIO this profile and gamma at 32 bpc would give kSrgb. The ACEScg copy must still end
  // as kAuto, which shows that a name without a rule does not fall back to the profile.
  AeWorkingSpace ocio = Space(32, 2.2f, "sRGB IEC61966-2.1");
  ocio.ocio = true;
  ocio.ocio_working_space = "ACES - ACEScct";
  AeWorkingSpace ocio_unknown = ocio;
  ocio_unknown.ocio_working_space = "ACES - ACEScg";
  struct Case {
    const char* name;
    AeWorkingSpace space;
    HostEncoding encoding;
    bool known;
    const char* description;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // At 32 bpc the gamma matters as much as the profile text: 1.04 is 0.04 from 1 and counts as
  // linear, 2.2 is display-referred, and 1.5 is neither, so even sRGB stays unknown. The NaN row
  // has has_gamma set, so the flag alone cannot turn it away.
  const Case cases[] = {
      {"OCIO names the space, not lower-cased", ocio, HostEncoding::kAcesCctAp1, true, "ocio:ACES - ACEScct"},
      {"OCIO space without a rule", ocio_unknown, HostEncoding::kAuto, false, "ocio:ACES - ACEScg"},
      {"8 bpc is sRGB whatever its profile", Space(8, 1.0f, "Rec.2020"), HostEncoding::kSrgb, true, "8 bpc"},
      {"16 bpc", Space(16, std::nullopt, ""), HostEncoding::kSrgb, true, "16 bpc"},
      {"32 bpc sRGB profile", Space(32, 2.2f, "sRGB IEC61966-2.1"), HostEncoding::kSrgb, true,
       "sRGB IEC61966-2.1"},
      {"32 bpc linear sRGB profile", Space(32, 1.0f, "sRGB IEC61966-2.1"), HostEncoding::kLinearRec709, true,
       "sRGB IEC61966-2.1 (linear)"},
      {"32 bpc linear within 0.05", Space(32, 1.04f, "HDTV (Rec. 709)"), HostEncoding::kLinearRec709, true,
       "HDTV (Rec. 709) (linear)"},
      {"32 bpc linear of unknown primaries", Space(32, 1.0f, "ProPhoto"), HostEncoding::kAuto, false,
       "ProPhoto (linear)"},
      {"32 bpc Rec.2020 gamma 2.4 stays unknown", Space(32, 2.4f, "Rec.2020 Gamma 2.4"), HostEncoding::kAuto,
       false, "Rec.2020 Gamma 2.4"},
      {"32 bpc gamma 1.5 is not display-referred", Space(32, 1.5f, "sRGB"), HostEncoding::kAuto, false,
       "sRGB"},
      {"32 bpc unnamed profile", Space(32, 2.2f, ""), HostEncoding::kAuto, false, "32 bpc working space"},
      {"32 bpc without gamma", Space(32, std::nullopt, "sRGB"), HostEncoding::kAuto, false,
       "32 bpc, working space unknown"},
      {"32 bpc with a gamma that is not finite", Space(32, nan, "sRGB"), HostEncoding::kAuto, false,
       "32 bpc, working space unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AeInputEncoding result = EncodingForAfterEffects(c.space);
    EXPECT_EQ(result.encoding, c.encoding);
    EXPECT_EQ(result.known, c.known);
    EXPECT_EQ(result.description, c.description);
  }
}

}  // namespace
}  // namespace quorbelix::adobe::ae
