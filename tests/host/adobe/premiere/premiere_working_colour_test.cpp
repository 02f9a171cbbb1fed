// The sequence's working colour through the simulated Premiere Pro's timeline, sequence-info and
// colour-management suites, and the SEI code table on its own.

#include "host/adobe/premiere/premiere_working_colour.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/host/adobe/premiere_graph_fixture.h"

namespace quorbelix::adobe {
namespace {

// Checks how SEI colour codes become a host encoding, first as a bare table lookup and then
// through the whole query against a simulated Premiere host. The fixture runs the query inside a
// host command, and each table row sets the timeline's colour space, optionally breaks one host
// call, and compares the resulting name and encoding.
TEST(EncodingForSeiCodesTest, OnlyBt709PrimariesWithAKnownTransferHaveAnEncoding) {
  struct Case {
    int primaries;
    int transfer;
    std::optional<HostEncoding> encoding;
  };
  const std::optional<HostEncoding> srgb = HostEncoding::kSrgb;
  const std::optional<HostEncoding> none;
  // Both codes count: transfer 13 gives sRGB with primaries 1 but nothing with primaries 9, and
  // transfer 8 gives linear with primaries 1 but nothing with primaries 2.
  const Case cases[] = {
      {1, 1, srgb},  {1, 4, srgb},  {1, 6, srgb},
      {1, 7, srgb},  {1, 11, srgb}, {1, 13, srgb},
      {1, 14, srgb}, {1, 15, srgb}, {1, 8, HostEncoding::kLinearRec709},
      {1, 2, none},  {1, 3, none},  {1, 5, none},
      {1, 9, none},  {1, 10, none}, {1, 12, none},
      {1, 0, none},  {1, 16, none}, {1, -1, none},
      {9, 13, none}, {2, 8, none},  {0, 1, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodingForSeiCodes(c.primaries, c.transfer), c.encoding) << c.primaries << " " << c.transfer;
  }
}

class PremiereWorkingColourTest : public testing::PremiereGraphHostTest {
 protected:
  PremiereWorkingColour Query() {
    PremiereWorkingColour answer;
    // The in data is only at hand while the host runs a command, so the answer is carried out
    // through the reference capture.
    WithInData([&](PF_InData& in) { answer = QueryPremiereWorkingColour(&in); });
    return answer;
  }
};

TEST_F(PremiereWorkingColourTest, NameAndEncodingOfTheTimelinesColourSpace) {
  struct Case {
    const char* what;
    A_long type;
    A_long primaries;
    A_long transfer;
    std::function<void(host_sim::SimulatedHost&)> break_host;
    std::string name;
    std::optional<HostEncoding> encoding;
  };
  // Makes the named function answer with an error while it stays present, unlike the rows that
  // remove a function or suite. The closure keeps only the pointer, which string literals keep
  // valid until the row runs.
  const auto fail = [](const char* function) {
    return
        [function](host_sim::SimulatedHost& host) { host.broker().FailFunction(function, suiteError_Fail); };
  };
  // The broken rows reuse 5, 1, 13, which the first row shows to give sRGB, so their empty name
  // and encoding come from the break alone.
  const Case cases[] = {
      {"BT.709 primaries, sRGB-like transfer",
       5,
       1,
       13,
       {},
       "premiere-sei-primaries-1-transfer-13",
       HostEncoding::kSrgb},
      {"BT.709 primaries, linear",
       3,
       1,
       8,
       {},
       "premiere-sei-primaries-1-transfer-8",
       HostEncoding::kLinearRec709},
      {"BT.2020 primaries", 5, 9, 16, {}, "premiere-sei-primaries-9-transfer-16", std::nullopt},
      {"a type without SEI codes", 7, 1, 13, {}, "premiere-type-7", std::nullopt},
      {"no working-colour query", 5, 1, 13,
       [](host_sim::SimulatedHost& host) {
         host.broker().RemoveFunction(kPrSDKSequenceInfoSuite, kPrSDKSequenceInfoSuiteVersion9,
                                      "GetWorkingColorSpace");
       },
       "", std::nullopt},
      {"the working-colour query fails", 5, 1, 13, fail("GetWorkingColorSpace"), "", std::nullopt},
      {"no timeline", 5, 1, 13, fail("GetContainingTimelineID"), "", std::nullopt},
      {"no colour-management suite", 5, 1, 13,
       [](host_sim::SimulatedHost& host) {
         host.broker().RemoveSuite(kPrSDKColorManagementSuite, kPrSDKColorManagementSuiteVersion1);
       },
       "", std::nullopt},
      {"the type query fails", 5, 1, 13, fail("GetColorSpaceType"), "", std::nullopt},
      {"the SEI query fails", 5, 1, 13, fail("GetSEICodes"), "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();  // the previous row released every suite it acquired
    // A new host per row keeps one row's break from reaching the next, so the graph values and the
    // break must follow this call.
    SetUp();
    graph().colour_space_type = c.type;
    graph().sei_primaries = c.primaries;
    graph().sei_transfer = c.transfer;
    // Rows with {} hold an empty function, and calling that would throw.
    if (c.break_host) c.break_host(*host_);
    const PremiereWorkingColour answer = Query();
    EXPECT_EQ(answer.name, c.name);
    EXPECT_EQ(answer.encoding, c.encoding);
  }
}

}  // namespace
}  // namespace quorbelix::adobe
