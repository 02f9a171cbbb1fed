// The simulated Premiere graph's own contract: what its suites hand out is counted until handed
// back, and the segment renderer's completions arrive once, twice or when fired.

#include "host_sim/premiere_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "host_sim/premiere_node_words.h"
#include "host_sim/simulated_host.h"

namespace quorbelix::host_sim {
namespace {

PF_Err NoEffect(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*) { return PF_Err_NONE; }

// Gives each test a Premiere host whose timeline has one segment. The text "segment" is the key by
// which AcquireNodeID later finds the clip node, whose only property is the speed.
class PremiereGraphSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostOptions options;
    options.kind = HostKind::kPremiere;
    ASSERT_TRUE(SimulatedHost::Create(PluginModule::InProcess(nullptr, NoEffect), options, host_).ok());
    GraphNode clip;
    clip.type = kClipNodeType;
    clip.hash = "clip";
    clip.properties["ClipNode::ClipSpeed"] = "1";
    host_->premiere_graph().segments.push_back({0, 100, 0, "segment", host_->premiere_graph().AddNode(clip)});
  }
  // The acquisition is kept, so a test has to release each suite it asked for once it has finished
  // with it.
  template <typename Suite>
  const Suite* Acquire(const char* name, A_long version) {
    const void* suite = nullptr;
    EXPECT_EQ(host_->broker().Acquire(name, version, &suite), kSPNoError);
    return static_cast<const Suite*>(suite);
  }
  std::unique_ptr<SimulatedHost> host_;
};

TEST_F(PremiereGraphSimTest, EverythingHandedOutIsCountedUntilHandedBack) {
  auto* segments = Acquire<PrSDKVideoSegmentSuite9>(kPrSDKVideoSegmentSuite, kPrSDKVideoSegmentSuiteVersion9);
  auto* memory =
      Acquire<PrSDKMemoryManagerSuite4>(kPrSDKMemoryManagerSuite, kPrSDKMemoryManagerSuiteVersion4);
  csSDK_int32 list = 0, root = 0;
  ASSERT_EQ(segments->AcquireVideoSegmentsID(host_->premiere_graph().timeline_id, &list), suiteError_NoError);
  ASSERT_EQ(segments->AcquireNodeID(list, "segment", &root), suiteError_NoError);
  PrMemoryPtr speed = nullptr;
  ASSERT_EQ(segments->GetNodeProperty(root, "ClipNode::ClipSpeed", &speed), suiteError_NoError);
  EXPECT_STREQ(reinterpret_cast<const char*>(speed), "1");
  // The three are the segment list, the node and the property's memory. Each goes back through its
  // own call, and the property through the memory manager suite.
  EXPECT_THAT(host_->premiere_graph().Outstanding(), ::testing::SizeIs(3));
  memory->PrDisposePtr(speed);
  segments->ReleaseVideoNodeID(root);
  segments->ReleaseVideoSegmentsID(list);
  EXPECT_THAT(host_->premiere_graph().Outstanding(), ::testing::IsEmpty());
  segments->ReleaseVideoNodeID(root);  // once too often
  EXPECT_THAT(host_->premiere_graph().Violations(), ::testing::SizeIs(1));
  host_->broker().Release(kPrSDKVideoSegmentSuite, kPrSDKVideoSegmentSuiteVersion9);
  host_->broker().Release(kPrSDKMemoryManagerSuite, kPrSDKMemoryManagerSuiteVersion4);
}

// Atomic because a completion may arrive on another thread than the one that reads the count.
std::atomic<int> g_completions{0};
// The callback owns the frame it is given and must dispose of it, or LiveImages would not return
// to 0. As a plain function it has no fixture, so it reaches the broker through the active host. A
// null frame is only counted.
void CountAndDispose(void*, prSuiteError, PPixHand frame) {
  ++g_completions;
  if (frame != nullptr) {
    const void* suite = nullptr;
    SimulatedHost::Active()->broker().Acquire(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion1, &suite);
    static_cast<const PrSDKPPixSuite1*>(suite)->Dispose(frame);
    SimulatedHost::Active()->broker().Release(kPrSDKPPixSuite, kPrSDKPPixSuiteVersion1);
  }
}

TEST_F(PremiereGraphSimTest, CompletionModes) {
  auto* render = Acquire<PrSDKVideoSegmentRenderSuite7>(kPrSDKVideoSegmentRenderSuite,
                                                        kPrSDKVideoSegmentRenderSuiteVersion7);
  PrRenderParams params{PrPixelFormat_BGRA_4444_8u, 8, 4, {1, 1}, kPrRenderQuality_High, 0, 0};
  auto request = [&] {
    return render->RenderFrameAsync(1, 1000, 0, 0, 0, 0, 1, 8, 4, {1, 1}, &params, CountAndDispose, nullptr);
  };
  auto& graph = host_->premiere_graph();
  // Each mode is paired with the number of callbacks expected once everything has been joined and
  // fired.
  for (auto [mode, calls] : {std::pair{CompletionMode::kOtherThread, 1}, std::pair{CompletionMode::kTwice, 2},
                             std::pair{CompletionMode::kNever, 1}}) {
    // Reset before the request, since a completion may run before RenderFrameAsync returns.
    g_completions = 0;
    graph.completion_mode = mode;
    ASSERT_EQ(request(), suiteError_NoError);
    // Joining first makes the count final. In the kNever mode it must still be 0 here, and the
    // held completion arrives only when fired.
    graph.JoinCompletions();
    if (mode == CompletionMode::kNever) {
      EXPECT_EQ(g_completions, 0);
      graph.FirePendingCompletions();
      graph.JoinCompletions();
    }
    EXPECT_EQ(g_completions, calls);
    EXPECT_EQ(graph.LiveImages(), 0u);
  }
  host_->broker().Release(kPrSDKVideoSegmentRenderSuite, kPrSDKVideoSegmentRenderSuiteVersion7);
}

TEST(NodeStateWordsTest, LayoutOfTheWords) {
  const std::vector<std::uint8_t> record{1, 2, 3, 4, 5, 6, 7};
  const auto words = NodeStateWords(record);
  // Eight header words come first, then the record at six bytes a word: 7 bytes need two words,
  // one full and one holding the last byte. Word 1 carries the length in bytes.
  ASSERT_EQ(words.size(), 8u + 2u);
  EXPECT_EQ(words[0], 0x31534E565251ull);  // "QRVNS1", first byte low
  EXPECT_EQ(words[1], 7u);
  EXPECT_LT(words[7], 1u << 16);
  // The bytes 1 to 6 are packed with the first one lowest, so they read backwards in the number.
  EXPECT_EQ(words[8], 0x060504030201ull);
  EXPECT_EQ(words[9], 7u);
  // Each word is split into two 24-bit halves, low half first, and the key's time is a position
  // counted from 1, shifted up 24 bits, plus the half. The times here are 0x1789ABC and 0x2123456,
  // so sorting by time keeps the halves in order.
  const auto keys = TimeCodedKeys({0x123456789ABCull});
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.begin()->first, (PrTime{1} << 24) + 0x789ABC);
  EXPECT_EQ(std::next(keys.begin())->first, (PrTime{2} << 24) + 0x123456);
}

}  // namespace
}  // namespace quorbelix::host_sim
