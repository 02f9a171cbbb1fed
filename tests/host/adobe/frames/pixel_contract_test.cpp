/*
 * Checks which pixel formats are accepted from After Effects and Premiere, and that pixels passed
 * through arrive byte for byte. The first tests feed plain values to the contract and ratio
 * functions, and the copy tests hand raw memory views to the copy functions. The fixture tests
 * then ask the same format questions of a simulated host, whose answers can be made to fail or
 * vanish. The last test sends real render commands, so format checks and copying run together.
 * Each test with a simulated host ends by requiring an empty audit, which also covers the calls
 * that were refused.
 */
#include "host/adobe/frames/pixel_contract.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "host/adobe/entry_points.h"
#include "host_sim/simulated_host.h"
#include "tests/host/adobe/plugin_host_fixture.h"

namespace quorbelix::adobe {
namespace {

using host_sim::HostKind;
using host_sim::HostWorld;
using host_sim::RowOrder;
using host_sim::WorldFormat;
using native::ChannelLayout;
using native::ComponentType;

TEST(PixelContractTest, EachHostAcceptsItsWorlds) {
  struct Case {
    HostFamily host;
    ChannelLayout layout;
    ComponentType component;
    bool supported;
    native::AlphaAssociation alpha;
  };
  // Acceptance depends on the host, layout and component together. BGRA 8-bit is accepted for
  // Premiere but not for After Effects, and 16-bit ARGB is accepted for After Effects while 16-bit
  // BGRA is refused for Premiere. Alpha follows the host on accepted rows, and is kNone on refused
  // ones.
  const Case cases[] = {
      {HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kUInt8, true,
       native::AlphaAssociation::kPremultiplied},
      {HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kUInt16, true,
       native::AlphaAssociation::kPremultiplied},
      {HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kFloat32, true,
       native::AlphaAssociation::kPremultiplied},
      {HostFamily::kAfterEffects, ChannelLayout::kBgra, ComponentType::kUInt8, false,
       native::AlphaAssociation::kNone},
      {HostFamily::kAfterEffects, ChannelLayout::kArgb, ComponentType::kHalf16, false,
       native::AlphaAssociation::kNone},
      {HostFamily::kPremiere, ChannelLayout::kBgra, ComponentType::kUInt8, true,
       native::AlphaAssociation::kStraight},
      {HostFamily::kPremiere, ChannelLayout::kBgra, ComponentType::kFloat32, true,
       native::AlphaAssociation::kStraight},
      {HostFamily::kPremiere, ChannelLayout::kArgb, ComponentType::kUInt8, true,
       native::AlphaAssociation::kStraight},
      {HostFamily::kPremiere, ChannelLayout::kBgra, ComponentType::kUInt16, false,
       native::AlphaAssociation::kNone},
  };
  for (const Case& c : cases) {
    const AdobePixelContract contract = PixelContractForHost(c.host, c.layout, c.component);
    EXPECT_EQ(contract.supported, c.supported ? 1 : 0);
    EXPECT_EQ(contract.alpha, c.alpha);
    // Encoding, component type, row order and alpha transform are checked the same way for
    // accepted and refused rows, so a refused contract is still filled in.
    EXPECT_EQ(contract.color_encoding, 2);
    EXPECT_EQ(contract.component_type, c.component);
    EXPECT_EQ(contract.row_order, 0);
    EXPECT_EQ(contract.alpha_transform, AlphaTransform::kNone);
    // A refusal clears the layout but keeps the component. After Effects with BGRA and kUInt8
    // gives supported 0, layout 0 and component kUInt8.
    EXPECT_EQ(contract.channel_layout, c.supported ? c.layout : static_cast<ChannelLayout>(0));
  }
}

TEST(PixelContractTest, ReducesAspectAndRenderScales) {
  // The ratio is reduced by its common divisor, so 4:2 becomes 2:1. A zero or negative numerator,
  // or a zero denominator, gives no ratio at all instead of a default one.
  EXPECT_EQ(NormalizedPixelAspect({4, 2}), (native::PixelAspectRatio{2, 1}));
  EXPECT_EQ(NormalizedPixelAspect({0, 1}), std::nullopt);
  EXPECT_EQ(NormalizedPixelAspect({-1, 1}), std::nullopt);
  EXPECT_EQ(NormalizedPixelAspect({1, 0}), std::nullopt);
  // The two scales are compared by value, not by their written terms: 1/2 and 2/4 agree.
  EXPECT_TRUE(NormalizedRenderScale({1, 2}, {2, 4}));
  EXPECT_TRUE(NormalizedRenderScale({1, 1}, {1, 1}));
  EXPECT_FALSE(NormalizedRenderScale({1, 1}, {1, 2}));
  // Equal scales are not enough: 2/1 on both axes is refused, while 1/1 passes.
  EXPECT_FALSE(NormalizedRenderScale({2, 1}, {2, 1}));
}

// Pass-through is byte-identical for every accepted format, row order and placement, for a small
// world and for one large enough for the parallel row loop.
TEST(ExactCopyTest, CopiesEveryAcceptedFormatByteForByte) {
  const std::pair<WorldFormat, ComponentType> formats[] = {
      {WorldFormat::kAeArgb8, ComponentType::kUInt8},
      {WorldFormat::kAeArgb16, ComponentType::kUInt16},
      {WorldFormat::kAeArgb32f, ComponentType::kFloat32},
      {WorldFormat::kPremiereBgra8, ComponentType::kUInt8},
      {WorldFormat::kPremiereBgra32f, ComponentType::kFloat32},
      {WorldFormat::kPremiereArgb8, ComponentType::kUInt8}};
  for (const auto& [width, height] : {std::pair<A_long, A_long>{7, 5}, {300, 240}}) {
    for (const auto& [format, component] : formats) {
      for (RowOrder order : {RowOrder::kTopDown, RowOrder::kBottomUp}) {
        SCOPED_TRACE(::testing::Message()
                     << width << "x" << height << " format " << static_cast<int>(format));
        HostWorld source({width, height, format, order, 8, 1, 2});
        source.FillPattern(11);
        // The destination runs its rows in the opposite order and has different layout values from
        // the source. Copying the memory as one block would therefore turn the picture upside
        // down; the copy has to step through each side with its own data pointer and row stride.
        HostWorld destination({width, height, format,
                               order == RowOrder::kTopDown ? RowOrder::kBottomUp : RowOrder::kTopDown, 0, 3,
                               0});
        const PF_EffectWorld& s = *source.world();
        const PF_EffectWorld& d = *destination.world();
        const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
        // A failed copy ends the test here, because the byte comparison below means nothing
        // without it.
        ASSERT_EQ(CopyExactAdobeWorld({s.data, s.rowbytes, w, h}, {d.data, d.rowbytes, w, h}, component), 0);
        EXPECT_EQ(destination.PictureBytes(), source.PictureBytes());
        // Matching pictures do not show a write outside the destination's pixels, so the guard is
        // checked separately.
        EXPECT_TRUE(destination.GuardIntact());
      }
    }
  }
  HostWorld small({3, 3, WorldFormat::kAeArgb8});
  HostWorld large({4, 3, WorldFormat::kAeArgb8});
  const auto& a = *small.world();
  const auto& b = *large.world();
  // Differing sizes have their own code, 2: the source is 3 pixels wide and the destination 4. The
  // unsupported component, null data and short stride below all return 1.
  EXPECT_EQ(CopyExactArgb8({a.data, a.rowbytes, 3, 3}, {b.data, b.rowbytes, 4, 3}), 2);
  EXPECT_EQ(
      CopyExactAdobeWorld({a.data, a.rowbytes, 3, 3}, {b.data, b.rowbytes, 3, 3}, ComponentType::kHalf16), 1);
  EXPECT_EQ(CopyExactArgb8({nullptr, a.rowbytes, 3, 3}, {b.data, b.rowbytes, 3, 3}), 1);
  // Three 8-bit ARGB pixels take 12 bytes, so a stride of 8 cannot hold one row.
  EXPECT_EQ(CopyExactArgb8({a.data, 8, 3, 3}, {b.data, b.rowbytes, 3, 3}), 1);  // rows shorter than a row
}

// Worlds that share memory are copied row after row from the top, as one overlap-safe row copy
// at a time gives, however large. Here the destination starts one row below the source, so the
// source's first row runs down the whole picture; rows copied in any other order (as a parallel
// loop would) leave other rows behind.
TEST(ExactCopyTest, OverlappingWorldsCopyInRowOrder) {
  constexpr std::uint32_t kWidth = 1024, kHeight = 1024;
  constexpr std::int64_t kRowBytes = kWidth * 4;
  // One row more than the picture, because the destination view starts a row late and still covers
  // kHeight rows.
  std::vector<unsigned char> memory((kHeight + 1) * kRowBytes);
  // The order in which a parallel loop finishes its rows can vary from run to run, so several
  // rounds give a wrong order more chances to show. The round number also shifts the pattern, so
  // each round starts from different bytes.
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < memory.size(); ++i) {
      // The i * 7 part repeats every 256 bytes and a row is 4096 bytes, so by itself it would make
      // all rows equal and hide the copy order. Adding the row number separates neighbours: in
      // round 0 the first bytes of rows 0, 1 and 2 are 0, 1 and 2.
      memory[i] = static_cast<unsigned char>(i * 7 + i / kRowBytes + round);
    }
    std::vector<unsigned char> expected = memory;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      // Both pointers must be into expected. Row y was overwritten by the step before, and reading
      // it back is what carries row 0 downwards; reading from memory instead would give a picture
      // merely shifted by one row.
      std::memmove(expected.data() + (y + 1) * kRowBytes, expected.data() + y * kRowBytes, kRowBytes);
    }
    ASSERT_EQ(CopyExactArgb8({memory.data(), kRowBytes, kWidth, kHeight},
                             {memory.data() + kRowBytes, kRowBytes, kWidth, kHeight}),
              0);
    ASSERT_TRUE(memory == expected) << "round " << round;
  }
}

// The host queries, answered by a simulated host around the in-process module.
class HostContractTest : public ::testing::Test {
 protected:
  // Has to run before anything else in a test, since host_ and instance_ are null and in_ is
  // zeroed until then.
  void Start(HostKind kind) {
    host_sim::HostOptions options;
    options.kind = kind;
    ASSERT_TRUE(host_sim::SimulatedHost::Create(
                    host_sim::PluginModule::InProcess(PluginDataEntryFunction2, EffectMain), options, host_)
                    .ok());
    instance_ = &host_->AddInstance();
    // The command is sent for the sake of its prepare hook, which copies out the PF_InData the
    // host built. Tests can then call the contract functions directly, outside any command. The
    // copy is shallow, so pointers inside it still refer to the host's data and are good only
    // while host_ lives.
    host_->Send(PF_Cmd_ABOUT,
                {.instance = instance_, .prepare = [this](PF_InData& in, PF_OutData&) { in_ = in; }});
  }
  std::unique_ptr<host_sim::SimulatedHost> host_;
  // Points at an instance held by host_, so it is not deleted here.
  host_sim::EffectInstance* instance_ = nullptr;
  PF_InData in_{};
};

TEST_F(HostContractTest, AfterEffectsWorldsResolveByTheirPixelFormat) {
  Start(HostKind::kAfterEffects);
  for (auto [format, component] : {std::pair{WorldFormat::kAeArgb8, ComponentType::kUInt8},
                                   std::pair{WorldFormat::kAeArgb16, ComponentType::kUInt16},
                                   std::pair{WorldFormat::kAeArgb32f, ComponentType::kFloat32}}) {
    HostWorld& world = host_->AddWorld({4, 4, format});
    // The format is not passed in: it is looked up through the host's PF_GetPixelFormat, which the
    // end of this test makes fail and then removes.
    const AdobePixelContract contract = AfterEffectsWorldContract(&in_, world.world());
    EXPECT_EQ(contract.supported, 1);
    EXPECT_EQ(contract.component_type, component);
  }
  HostWorld& odd = host_->AddWorld({4, 4, WorldFormat::kUnknown});
  EXPECT_EQ(AfterEffectsWorldContract(&in_, odd.world()).supported, 0);
  HostWorld& eight = host_->AddWorld({4, 4, WorldFormat::kAeArgb8});
  HostWorld& sixteen = host_->AddWorld({4, 4, WorldFormat::kAeArgb16});
  AdobePixelContract contract;
  // Resolving takes two worlds and fills contract only for a pair that agrees. Passing the same
  // world twice is the simplest agreeing pair; 8-bit with 16-bit is refused although each is
  // accepted alone.
  EXPECT_EQ(ResolvePixelContract(&in_, eight.world(), eight.world(), contract), PF_Err_NONE);
  EXPECT_EQ(contract.component_type, ComponentType::kUInt8);
  EXPECT_EQ(ResolvePixelContract(&in_, eight.world(), sixteen.world(), contract), PF_Err_BAD_CALLBACK_PARAM);
  // An error from the host's own function comes back unchanged, here 77, and is not turned into
  // one of the PF_Err codes.
  host_->broker().FailFunction("PF_GetPixelFormat", 77, 0, 1);
  EXPECT_EQ(ResolvePixelContract(&in_, eight.world(), eight.world(), contract), 77);
  // Comes last because the function stays removed for the rest of the test. Resolving then reports
  // PF_Err_INVALID_CALLBACK, while AfterEffectsWorldContract, which returns no error code, can
  // only answer unsupported.
  host_->broker().RemoveFunction(kPFWorldSuite, 2, "PF_GetPixelFormat");
  EXPECT_EQ(ResolvePixelContract(&in_, eight.world(), eight.world(), contract), PF_Err_INVALID_CALLBACK);
  EXPECT_EQ(AfterEffectsWorldContract(&in_, eight.world()).supported, 0);
  EXPECT_THAT(host_->Audit(), ::testing::IsEmpty());
}

TEST_F(HostContractTest, PremiereWorldsMustMatchOneOfItsFormats) {
  Start(HostKind::kPremiere);
  // These references are used after further AddWorld calls, so the host must keep its worlds at
  // fixed addresses.
  HostWorld& bgra8 = host_->AddWorld({4, 4, WorldFormat::kPremiereBgra8});
  HostWorld& bgra32 = host_->AddWorld({4, 4, WorldFormat::kPremiereBgra32f});
  HostWorld& argb8 = host_->AddWorld({4, 4, WorldFormat::kPremiereArgb8});
  HostWorld& unknown = host_->AddWorld({4, 4, WorldFormat::kUnknown});
  AdobePixelContract contract;
  ASSERT_EQ(ResolvePixelContract(&in_, bgra32.world(), bgra32.world(), contract), PF_Err_NONE);
  EXPECT_EQ(contract.channel_layout, ChannelLayout::kBgra);
  EXPECT_EQ(contract.component_type, ComponentType::kFloat32);
  ASSERT_EQ(ResolvePixelContract(&in_, argb8.world(), argb8.world(), contract), PF_Err_NONE);
  EXPECT_EQ(contract.channel_layout, ChannelLayout::kArgb);
  // Both formats are accepted for Premiere, so the refusal comes from the mismatch. The next check
  // is the reverse: two worlds that agree, but on an unknown format.
  EXPECT_EQ(ResolvePixelContract(&in_, bgra8.world(), bgra32.world(), contract), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(ResolvePixelContract(&in_, unknown.world(), unknown.world(), contract),
            PF_Err_BAD_CALLBACK_PARAM);
  // Only appl_id differs from the working in_, so the changed answer shows that this field selects
  // the host family. Null input data, which names no host either, gets the same error.
  PF_InData stranger = in_;
  stranger.appl_id = PF_FourCharCode('N', 'o', 'p', 'e');
  EXPECT_EQ(ResolvePixelContract(&stranger, bgra8.world(), bgra8.world(), contract),
            PF_Err_UNRECOGNIZED_PARAM_TYPE);
  EXPECT_EQ(ResolvePixelContract(nullptr, bgra8.world(), bgra8.world(), contract),
            PF_Err_UNRECOGNIZED_PARAM_TYPE);

  // Field types 1 to 3 count as interlaced; 0 and 4 do not.
  for (auto [field, interlaced] : {std::pair{0, false}, {1, true}, {2, true}, {3, true}, {4, false}}) {
    instance_->media_field_type = field;
    EXPECT_EQ(MediaReportsInterlaced(&in_), interlaced) << field;
  }
  // Field type 1 gave true in the loop above. Without the suite the question cannot be asked, and
  // the answer falls back to false.
  host_->broker().RemoveSuite(kPFUtilitySuite, 4);
  instance_->media_field_type = 1;
  EXPECT_FALSE(MediaReportsInterlaced(&in_));
  EXPECT_THAT(host_->Audit(), ::testing::IsEmpty());
}

// After Effects renders through smart render; its classic render passes the source through.
TEST(ClassicRenderTest, AfterEffectsAnswersWithAnExactCopyOfTheSource) {
  host_sim::HostOptions options;
  options.kind = HostKind::kAfterEffects;
  // Unqualified testing finds the project's own namespace here, which is why the Google Test names
  // are written with a leading ::.
  testing::PluginHost host(options);
  ASSERT_TRUE(host);
  auto& instance = host->AddInstance();
  ASSERT_EQ(host->Send(PF_Cmd_PARAMS_SETUP, {.instance = &instance}).answer, PF_Err_NONE);
  for (WorldFormat format : {WorldFormat::kAeArgb8, WorldFormat::kAeArgb16, WorldFormat::kAeArgb32f}) {
    HostWorld& input = host->AddWorld({9, 6, format, RowOrder::kTopDown, 4, 2, 1});
    input.FillPattern(5);
    HostWorld& output = host->AddWorld({9, 6, format});
    // The lambda holds a reference to this pass's world, so it is replaced for each new input
    // before the next render is sent.
    instance.input_frame = [&input](A_long) { return &input; };
    const auto result = host->Send(PF_Cmd_RENDER, {.instance = &instance, .output = output.world()});
    EXPECT_EQ(result.answer, PF_Err_NONE);
    EXPECT_EQ(output.PictureBytes(), input.PictureBytes());
    EXPECT_THAT(result.problems, ::testing::IsEmpty());
  }
  // Worlds of two pixel formats are refused before a byte moves, padding included.
  const std::pair<WorldFormat, WorldFormat> mismatches[] = {{WorldFormat::kAeArgb8, WorldFormat::kAeArgb32f},
                                                            {WorldFormat::kAeArgb32f, WorldFormat::kAeArgb8},
                                                            {WorldFormat::kAeArgb16, WorldFormat::kAeArgb8}};
  for (const auto& [in_format, out_format] : mismatches) {
    HostWorld& input = host->AddWorld({9, 6, in_format});
    input.FillPattern(3);
    HostWorld& output = host->AddWorld({9, 6, out_format, RowOrder::kTopDown, 8});
    // A pattern different from the input's makes any stray write visible against the snapshot
    // taken next.
    output.FillPattern(4);
    const std::vector<unsigned char> before = output.PictureBytes();
    instance.input_frame = [&input](A_long) { return &input; };
    EXPECT_EQ(host->Send(PF_Cmd_RENDER, {.instance = &instance, .output = output.world()}).answer,
              PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(output.PictureBytes(), before);
    EXPECT_TRUE(output.GuardIntact());
  }
  HostWorld& input = host->AddWorld({9, 6, WorldFormat::kAeArgb8});
  // Same format but 10 pixels wide against 9, so this refusal rests on size alone.
  HostWorld& wider = host->AddWorld({10, 6, WorldFormat::kAeArgb8});
  instance.input_frame = [&input](A_long) { return &input; };
  EXPECT_EQ(host->Send(PF_Cmd_RENDER, {.instance = &instance, .output = wider.world()}).answer,
            PF_Err_BAD_CALLBACK_PARAM);
  HostWorld& odd = host->AddWorld({9, 6, WorldFormat::kUnknown});
  instance.input_frame = [&odd](A_long) { return &odd; };
  // The output is now the plain 9 by 6 ARGB world, which leaves the input's unknown format as the
  // reason for refusal.
  EXPECT_EQ(host->Send(PF_Cmd_RENDER, {.instance = &instance, .output = input.world()}).answer,
            PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(host->Send(PF_Cmd_RENDER, {.instance = &instance}).answer, PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_THAT(host->Audit(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quorbelix::adobe
