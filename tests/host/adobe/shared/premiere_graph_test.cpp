// The Premiere source graph walk over simulated sequence graphs, its pure helpers, and the node
// state words it reads for an instance.

#include "host/adobe/shared/premiere_graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/adobe/shared/effect_state.h"
#include "tests/host/adobe/premiere_graph_fixture.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using quorbelix::testing::kFilterId;
using quorbelix::testing::PremiereGraphHostTest;

// SegmentParameterIndex turns a 1-based host row into the 0-based position among a graph node's
// parameters, which depends on how many the node reports. An empty result means that the row has
// no position there.
TEST(SegmentParameterIndexTest, ThreeLayoutsAndNoOther) {
  struct Row {
    std::int64_t count;
    int host_row;
    std::optional<std::uint32_t> index;
  };
  // With 109 parameters the index is the row minus one, and 120 is read the same way. Shorter
  // layouts lack rows ahead of the wanted one: row 63 moves from 62 to 55 with 97 parameters and
  // to 49 with 85. Counts 90 and 96 fit no layout, and rows 0 and 110 lie outside the table.
  const Row rows[] = {
      {109, 63, 62}, {97, 63, 55}, {85, 63, 49},  {109, 6, 5},     {97, 6, 4},   {85, 6, 4},
      {120, 6, 5},   {90, 6, {}},  {96, 109, {}}, {109, 109, 108}, {109, 0, {}}, {109, 110, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(SegmentParameterIndex(row.count, row.host_row), row.index)
        << "count " << row.count << " row " << row.host_row;
  }
  // Group start and end rows carry no value to read, so they must be refused even in the full
  // layout, where the plain subtraction would give an index.
  for (const auto& presentation : generated::kPresentation) {
    if (presentation.kind == generated::PresentationKind::kGroupStart ||
        presentation.kind == generated::PresentationKind::kGroupEnd) {
      EXPECT_FALSE(SegmentParameterIndex(109, static_cast<int>(presentation.host_row)))
          << presentation.host_row;
    }
  }
}

// The arguments are in point, out point, untrimmed duration, ticks per second, speed, backwards,
// and seconds per frame. A clock comes back only if they describe a playable range of at least one
// frame.
TEST(MakePremiereSourceClockTest, Examples) {
  // 10 ticks per second, frames of 0.25 s: out 10 is 4 frames (last 3); out 9 is 3.6 (last 3).
  auto clock = MakePremiereSourceClock(0, 10, 100, 10, 1, false, 0.25);
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->last_frame, 3);
  EXPECT_EQ(clock->origin_ticks, 0);
  clock = MakePremiereSourceClock(0, 9, 100, 10, 1, false, 0.25);
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->last_frame, 3);
  // Backwards at speed 1: the origin is untrimmed - out.
  clock = MakePremiereSourceClock(20, 60, 100, 10, 1, true, 0.25);
  ASSERT_TRUE(clock);
  EXPECT_EQ(clock->origin_ticks, 40);
  // The offset is the origin less the in point divided by the speed, in seconds: 40 - 20 / 1 = 20
  // ticks, or 2 s at 10 ticks per second.
  EXPECT_DOUBLE_EQ(clock->sequence_offset_seconds, (40.0 - 20.0) / 10);
  // Speed 2 forwards: origin stays the in point, the offset follows the speed.
  clock = MakePremiereSourceClock(20, 60, 100, 10, 2, false, 0.25);
  ASSERT_TRUE(clock);
  // At speed 2 the in point of 20 ticks counts as 10 on the sequence, so 20 - 10 leaves 10 ticks,
  // or 1 s.
  EXPECT_DOUBLE_EQ(clock->sequence_offset_seconds, (20.0 - 10.0) / 10);

  EXPECT_FALSE(MakePremiereSourceClock(-1, 10, 100, 10, 1, false, 0.25));  // negative in
  EXPECT_FALSE(MakePremiereSourceClock(10, 10, 100, 10, 1, false, 0.25));  // empty clip
  EXPECT_FALSE(MakePremiereSourceClock(0, 10, 0, 10, 1, false, 0.25));     // no untrimmed
  EXPECT_FALSE(MakePremiereSourceClock(0, 10, 100, 0, 1, false, 0.25));    // no time base
  EXPECT_FALSE(MakePremiereSourceClock(0, 10, 100, 10, 0, false, 0.25));   // speed 0
  // Two ticks are 0.2 s, which is 0.8 of a frame.
  EXPECT_FALSE(MakePremiereSourceClock(0, 2, 100, 10, 1, false, 0.25));    // under one frame
  // Played backwards the origin would be 5 - 60 = -55.
  EXPECT_FALSE(MakePremiereSourceClock(0, 60, 5, 10, 1, true, 0.25));      // origin below 0
}

// The second argument is the tick of frame 0 and the third is the ticks per frame, so key 30 with
// origin 0 and 10 ticks per frame is frame 3. Keys may arrive unsorted, and keys that round to the
// same frame are merged.
TEST(ManualKeyFramesTest, RoundsSortsAndRefuses) {
  const std::vector<std::int64_t> keys{30, 10, 10, 25, -5};
  const auto frames = ManualKeyFrames(keys, 0, 10);
  ASSERT_TRUE(frames);
  // 3, 1, 1, 2.5 -> 3 (half away from zero), -0.5 -> -1.
  EXPECT_EQ(*frames, (std::vector<std::int64_t>{-1, 1, 3}));
  EXPECT_FALSE(ManualKeyFrames(keys, std::nan(""), 10));
  // The ticks per frame are a divisor, so zero has to be refused before use.
  EXPECT_FALSE(ManualKeyFrames(keys, 0, 0));
  EXPECT_FALSE(ManualKeyFrames(keys, 0, std::numeric_limits<double>::infinity()));
  const std::vector<std::int64_t> far{std::numeric_limits<std::int64_t>::max()};
  // Dividing the largest 64-bit value by 0.001 gives about 9.2e21, which no longer fits a 64-bit
  // frame number.
  EXPECT_FALSE(ManualKeyFrames(far, 0, 1e-3));
  // The limit applies to the keys as passed in: these are all equal and would merge into a single
  // frame, yet 100001 of them are refused.
  EXPECT_FALSE(ManualKeyFrames(std::vector<std::int64_t>(100001, 1), 0, 1));
}

// The nodes form a graph by position: children holds indices into the vector. The lookup starts at
// the node that carries the instance id and follows children to media, so clip 0 leads to media 1
// here.
TEST(ResolveGraphSourceObservationTest, AmbiguityAndFileNames) {
  SourceGraphNode clip;
  clip.instance_ids = {7};
  clip.children = {1};
  SourceGraphNode media;
  media.is_media = true;
  media.media_instance = "/a/b/../clip.mov";
  media.in_point_ticks = 5;
  media.out_point_ticks = 50;
  std::vector<SourceGraphNode> nodes{clip, media};

  // The expected path lies in another folder and still matches, because the file name is what is
  // compared. The result is the graph's own path with the ".." resolved.
  auto observation = ResolveGraphSourceObservation(nodes, 7, "/elsewhere/clip.mov", true);
  ASSERT_TRUE(observation);
  EXPECT_EQ(observation->media_path, "/a/clip.mov");
  EXPECT_EQ(observation->in_point_ticks, 5);
  EXPECT_FALSE(ResolveGraphSourceObservation(nodes, 7, "/a/other.mov", true));
  // The last argument alone turns the same matching graph into no result.
  EXPECT_FALSE(ResolveGraphSourceObservation(nodes, 7, "/a/clip.mov", false));
  EXPECT_FALSE(ResolveGraphSourceObservation(nodes, 8, "/a/clip.mov", true));

  auto childless = nodes;
  childless[0].children.clear();
  EXPECT_FALSE(ResolveGraphSourceObservation(childless, 7, "/a/clip.mov", true));
  auto out_of_range = nodes;
  // Index 9 lies beyond the two nodes, so it must be checked before it is used to read the vector.
  out_of_range[0].children = {9};
  EXPECT_FALSE(ResolveGraphSourceObservation(out_of_range, 7, "/a/clip.mov", true));
  auto looped = nodes;
  // The media now points back to the clip, giving 0 -> 1 -> 0. The loop voids the whole result,
  // even though the media was reached on the way.
  looped[1].children = {0};
  EXPECT_FALSE(ResolveGraphSourceObservation(looped, 7, "/a/clip.mov", true));
}

// ---- the walk over simulated graphs ----

class GraphWalkTest : public PremiereGraphHostTest {
 public:
  // The defaults match the clip that SimpleGraph builds, so a row need only change what it is
  // about.
  PremiereGraphSource Walk(bool want_clock = true, const std::string& media = "/media/take1.mov") {
    PremiereGraphQuery query;
    query.media_path = media;
    query.want_clock = want_clock;
    return Query(query);
  }
};

TEST_F(GraphWalkTest, EdgeCases) {
  struct Row {
    const char* name;
    std::function<void(GraphWalkTest&)> build;
    std::function<void(const PremiereGraphSource&)> check;
  };
  // This is the outcome for a graph that was there but did not lead to one single media file. Such
  // a result must be marked inconsistent and carry neither a path nor a clock.
  auto no_observation = [](const PremiereGraphSource& s) {
    EXPECT_TRUE(s.graph_available);
    EXPECT_TRUE(s.observed_media_path.empty());
    EXPECT_FALSE(s.consistent);
    EXPECT_FALSE(s.clock);
  };
  // The host hands the speed over as text, so its parsing needs cases of its own. A sign, a
  // trailing letter, a leading space and zero each cost the clip its clock instead of falling back
  // to speed 1.
  auto speed = [](const char* text) {
    return [text](GraphWalkTest& t) {
      const int clip = t.SimpleGraph();
      t.graph().node(clip).properties["ClipNode::ClipSpeed"] = text;
    };
  };
  const std::vector<Row> rows = {
      {"no filter instance id",
       [](GraphWalkTest& t) {
         t.instance_->filter_instance_id = 0;
         t.SimpleGraph();
       },
       [](const PremiereGraphSource& s) {
         EXPECT_FALSE(s.graph_available);
         // Without an id there is no operator to look for. The graph counts as unavailable
         // although one was built, and since nothing was compared the result stays consistent.
         EXPECT_TRUE(s.consistent);
         EXPECT_TRUE(s.observed_media_path.empty());
       }},
      {"2049 segments walk nothing",
       [](GraphWalkTest& t) {
         t.SimpleGraph();
         // The count is raised without adding segments. The one real segment holds a matching
         // operator, so a match count of 0 shows that too large a count stops the walk altogether
         // instead of shortening it.
         t.graph().segment_count = 2049;
       },
       [&](const PremiereGraphSource& s) {
         no_observation(s);
         EXPECT_EQ(s.segment_count, 2049u);
         EXPECT_EQ(s.matching_operator_count, 0u);
       }},
      {"plain clip", [](GraphWalkTest& t) { t.SimpleGraph(); },
       [](const PremiereGraphSource& s) {
         EXPECT_EQ(s.observed_media_path, "/media/take1.mov");
         EXPECT_TRUE(s.consistent);
         EXPECT_EQ(s.matching_operator_count, 1u);
         EXPECT_FALSE(s.retimed);
         ASSERT_TRUE(s.clock);
         EXPECT_EQ(s.clock->origin_ticks, 0);
         ASSERT_TRUE(s.sequence_frame_size);
         EXPECT_EQ(*s.sequence_frame_size, std::make_pair(1920, 1080));
         EXPECT_TRUE(s.clip_node_hash);
         EXPECT_TRUE(s.effect_node_hash);
         EXPECT_EQ(s.track_item_start_seconds, 0.0);
         EXPECT_EQ(s.transform_zero_seconds, 0.0);
       }},
      {"relative media path", [](GraphWalkTest& t) { t.SimpleGraph("media/take1.mov"); }, no_observation},
      {"two clips over two media files",
       [](GraphWalkTest& t) {
         // Both files share the name take1.mov and both clips carry this instance's id, so neither
         // the name nor the id can decide between them, and guessing could pick the wrong source.
         const int a = t.Clip({t.Media("/media/take1.mov", 0, 1000)}, {t.Operator(kFilterId)});
         const int b = t.Clip({t.Media("/other/take1.mov", 0, 1000)}, {t.Operator(kFilterId)});
         t.Segment(a);
         t.Segment(b);
       },
       no_observation},
      {"same file name in another folder", [](GraphWalkTest& t) { t.SimpleGraph("/archive/2024/take1.mov"); },
       [](const PremiereGraphSource& s) { EXPECT_EQ(s.observed_media_path, "/archive/2024/take1.mov"); }},
      {"another file name", [](GraphWalkTest& t) { t.SimpleGraph("/media/take2.mov"); }, no_observation},
      {"cycle",
       [](GraphWalkTest& t) {
         const int clip = t.SimpleGraph();
         host_sim::GraphNode loop;
         loop.type = "Transition";
         loop.hash = "loop";
         loop.inputs = {clip};
         // The new node's key is known only once it is added, so the link back from the clip has
         // to be made afterwards. The clip also reaches its media, but a cycle still voids the
         // observation.
         const int key = t.graph().AddNode(std::move(loop));
         t.graph().node(clip).inputs.push_back(key);
       },
       no_observation},
      {"diamond is no cycle",
       [](GraphWalkTest& t) {
         const int media = t.Media("/media/take1.mov", 0, 1000);
         host_sim::GraphNode side;
         side.type = "Transition";
         side.hash = "side";
         side.inputs = {media};
         // Both sides lead to the same media node. A walk that took every second visit for a cycle
         // would fail here; only a node met again on its own path is one.
         const int left = t.graph().AddNode(side);
         const int right = t.graph().AddNode(side);
         t.Segment(t.Clip({left, right}, {t.Operator(kFilterId)}));
       },
       [](const PremiereGraphSource& s) {
         EXPECT_EQ(s.observed_media_path, "/media/take1.mov");
         EXPECT_TRUE(s.clock);
       }},
      {"media nodes with different in points",
       [](GraphWalkTest& t) {
         // Both nodes name the same file, so the path is certain, but in points 0 and 10 would
         // give two different clocks, so none is returned.
         t.Segment(t.Clip({t.Media("/media/take1.mov", 0, 1000), t.Media("/media/take1.mov", 10, 1000)},
                          {t.Operator(kFilterId)}));
       },
       [](const PremiereGraphSource& s) {
         EXPECT_EQ(s.observed_media_path, "/media/take1.mov");
         EXPECT_FALSE(s.clock);
       }},
      {"speed 2 with untrimmed duration",
       [](GraphWalkTest& t) {
         const int clip = t.SimpleGraph();
         t.graph().node(clip).properties["ClipNode::ClipSpeed"] = "2";
       },
       [](const PremiereGraphSource& s) {
         EXPECT_TRUE(s.retimed);
         EXPECT_EQ(s.clip_speed, 2);
         ASSERT_TRUE(s.clock);
         // The in point is 0, and 0 - 0 / 2 stays 0, so the doubled speed alone does not move the
         // offset.
         EXPECT_DOUBLE_EQ(s.clock->sequence_offset_seconds, 0);
       }},
      {"speed +2", speed("+2"), [](const PremiereGraphSource& s) { EXPECT_FALSE(s.clock); }},
      {"speed 2x", speed("2x"), [](const PremiereGraphSource& s) { EXPECT_FALSE(s.clock); }},
      {"speed 0", speed("0"), [](const PremiereGraphSource& s) { EXPECT_FALSE(s.clock); }},
      {"speed with leading space", speed(" 2"), [](const PremiereGraphSource& s) { EXPECT_FALSE(s.clock); }},
      {"backwards 1",
       [](GraphWalkTest& t) {
         const int clip = t.SimpleGraph("/media/take1.mov", 100, 400);
         t.graph().node(clip).properties["ClipNode::ClipBackwards"] = "1";
         t.graph().node(clip).properties["ClipNode::UntrimmedDuration"] = "1000";
       },
       [](const PremiereGraphSource& s) {
         EXPECT_TRUE(s.retimed);
         EXPECT_TRUE(s.clip_backwards);
         ASSERT_TRUE(s.clock);
         // Backwards playback starts from the untrimmed end: 1000 - 400 = 600 ticks.
         EXPECT_EQ(s.clock->origin_ticks, 1000 - 400);
       }},
      {"backwards 2",
       [](GraphWalkTest& t) {
         const int clip = t.SimpleGraph();
         // The clip is reported as retimed, but a flag other than the known values gives no
         // direction to build a clock from.
         t.graph().node(clip).properties["ClipNode::ClipBackwards"] = "2";
       },
       [](const PremiereGraphSource& s) {
         EXPECT_TRUE(s.retimed);
         EXPECT_FALSE(s.clock);
       }},
      {"time remapping",
       [](GraphWalkTest& t) {
         const int clip = t.SimpleGraph();
         // With remapping, one speed no longer describes the clip, so a linear clock would be
         // wrong even though the media is known.
         t.graph().node(clip).properties["ClipNode::TimeRemapping"] = "curve";
       },
       [](const PremiereGraphSource& s) {
         EXPECT_TRUE(s.retimed);
         EXPECT_FALSE(s.clock);
       }},
      {"instance id of 2^31 and above",
       [](GraphWalkTest& t) {
         // The instance's field is a signed 32-bit number, where this id becomes -2147483643,
         // while the operator carries 2147483653. The two match only if the instance's value is
         // widened as unsigned.
         t.instance_->filter_instance_id = static_cast<A_long>(0x80000005u);
         t.Segment(t.Clip({t.Media("/media/take1.mov", 0, 1000)}, {t.Operator(0x80000005LL)}));
       },
       [](const PremiereGraphSource& s) {
         EXPECT_EQ(s.matching_operator_count, 1u);
         EXPECT_EQ(s.observed_media_path, "/media/take1.mov");
         EXPECT_TRUE(s.effect_node_hash);  // the operator was taken as this instance's
         EXPECT_TRUE(s.clock);
       }},
      {"two matches on different clip nodes disagree",
       [](GraphWalkTest& t) {
         const int media = t.Media("/media/take1.mov", 0, 1000);
         // One media node under two clips settles the path. The clip hashes differ, however, so it
         // is not known which clip this instance sits on, and the result is inconsistent.
         t.Segment(t.Clip({media}, {t.Operator(kFilterId)}, "clip-a"));
         t.Segment(t.Clip({media}, {t.Operator(kFilterId)}, "clip-b"));
       },
       [](const PremiereGraphSource& s) {
         EXPECT_EQ(s.matching_operator_count, 2u);
         EXPECT_EQ(s.observed_media_path, "/media/take1.mov");
         EXPECT_FALSE(s.consistent);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows change the host, the instance and the graph, so each starts from a fresh fixture. The
    // pair is called in this order because the framework has already run SetUp once and will run
    // TearDown once more at the end.
    TearDown();
    SetUp();
    row.build(*this);
    row.check(Walk());
  }
}

TEST_F(GraphWalkTest, ClockExampleFromHostTimeBase) {
  // 10 ticks per second; the host's frames last 1/4 s; media 0..10 ticks is 4 frames.
  graph().ticks_per_second = 10;
  instance_->time_step = 1;
  instance_->time_scale = 4;
  SimpleGraph("/media/take1.mov", 0, 10);
  auto source = Walk();
  ASSERT_TRUE(source.clock);
  EXPECT_EQ(source.clock->last_frame, 3);
  EXPECT_DOUBLE_EQ(source.clock->frame_seconds, 0.25);
}

TEST_F(GraphWalkTest, CurrentSegmentOnlyWalksTheSegmentUnderTheTime) {
  const int first = Clip({Media("/media/take1.mov", 0, 1000)}, {Operator(kFilterId)});
  const int second = Clip({Media("/media/take9.mov", 0, 1000)}, {Operator(kFilterId)});
  Segment(first, 0, 100);
  Segment(second, 100, 200);
  // Tick 150 falls in the second segment, which covers 100 to 200.
  graph().sequence_time = 150;
  PremiereGraphQuery query;
  query.media_path = "/x/take9.mov";
  query.current_segment_only = true;
  const auto source = Query(query);
  EXPECT_TRUE(source.segment_found);
  EXPECT_EQ(source.sequence_ticks, 150);
  EXPECT_EQ(source.observed_media_path, "/media/take9.mov");
  // Both clips carry the instance's operator, so a walk over the whole sequence would have counted
  // 2.
  EXPECT_EQ(source.matching_operator_count, 1u);
}

TEST_F(GraphWalkTest, OperatorCallbackFiresOnceAtTheFirstMatch) {
  const int media = Media("/media/take1.mov", 0, 1000);
  // The foreign operator in front puts the first match at index 1, and the second match at index 2
  // must be counted without another callback.
  const int clip = Clip({media}, {Operator(99), Operator(kFilterId), Operator(kFilterId)});
  Segment(clip);
  int calls = 0;
  csSDK_int32 index = -1;
  std::string hash;
  // The query stores the address of this object, so it has to stay alive until Query returns.
  EffectOperatorCallback callback = [&](csSDK_int32, csSDK_int32 operator_index, PrTimelineID timeline,
                                        const PremiereNodeHash& clip_hash) {
    ++calls;
    index = operator_index;
    // The hash is copied into a string during the call, so the check afterwards does not depend on
    // how long the referenced hash lives.
    hash = clip_hash.data();
    EXPECT_EQ(timeline, graph().timeline_id);
  };
  PremiereGraphQuery query;
  query.media_path = "/media/take1.mov";
  query.effect_operator_callback = &callback;
  const auto source = Query(query);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(hash, "clip-hash");
  EXPECT_EQ(source.matching_operator_count, 2u);
}

TEST_F(GraphWalkTest, SuiteFailuresLeaveDefaultsAndBalance) {
  for (const char* function : {"GetNodeInfo", "AcquireInputNodeID", "AcquireOperatorNodeID",
                               "GetNodeProperty", "AcquireNodeID", "GetSegmentInfo"}) {
    SCOPED_TRACE(function);
    TearDown();
    SetUp();
    SimpleGraph();
    // The failure is set after the graph is built and on a new fixture, so one function fails at a
    // time. Whichever it is, the walk must not pass on a path found halfway.
    host_->broker().FailFunction(function, suiteError_Fail);
    const auto source = Walk();
    EXPECT_TRUE(source.observed_media_path.empty());
    EXPECT_FALSE(source.consistent);
  }
  TearDown();
  SetUp();
  SimpleGraph();
  // A missing suite differs from a failing call: here the walk cannot begin, so the graph is
  // reported as unavailable.
  host_->broker().RemoveSuite(kPrSDKMemoryManagerSuite, kPrSDKMemoryManagerSuiteVersion4);
  const auto source = Walk();
  EXPECT_FALSE(source.graph_available);
}

// ---- samples of the animated controls ----

TEST_F(GraphWalkTest, SamplesAnimatedControlsInEveryLayout) {
  const std::string smile(generated::kParameters[0].name);
  // The first three counts are layouts that SegmentParameterIndex knows; 90 is not one of them.
  for (int count : {109, 97, 85, 90}) {
    SCOPED_TRACE(count);
    TearDown();
    SetUp();
    SimpleGraph();
    graph().node(operator_).params =
        quorbelix::testing::LayoutParams(quorbelix::testing::EffectNodeParams(), count);
    // The count the node reports is set by hand, since it is what selects the layout.
    if (count == 90) graph().node(operator_).param_count = 90;
    PremiereGraphQuery query;
    query.media_path = "/media/take1.mov";
    query.sample_ticks = 500;
    const auto source = Query(query);
    if (count == 90) {
      EXPECT_FALSE(source.parameters_sampled);
      // An unknown layout does not just lack samples; the whole result becomes inconsistent, so it
      // cannot pass for a node without animated controls.
      EXPECT_FALSE(source.consistent);
      continue;
    }
    EXPECT_TRUE(source.parameters_sampled);
    EXPECT_TRUE(source.consistent);
    std::size_t animated = 0;
    for (const auto& control : generated::kParameters) animated += control.animated ? 1 : 0;
    // The expected number comes from the declaration table, so a control that gains or loses
    // animation does not break this test.
    EXPECT_EQ(source.parameter_values.size(), animated);
  }
}

TEST_F(GraphWalkTest, SampledValueOutsideItsRangeIsInconsistent) {
  SimpleGraph();
  const generated::ParameterDeclaration* animated = nullptr;
  for (const auto& control : generated::kParameters) {
    if (control.animated) {
      animated = &control;
      break;
    }
  }
  ASSERT_NE(animated, nullptr);
  auto params = quorbelix::testing::EffectNodeParams();
  // The node's parameters are in the full layout, so the index is the host row minus one. Keys
  // hold displayed values, hence the factor; the walk has to undo it before it compares a sample
  // with the valid range.
  params[static_cast<std::size_t>(animated->host_row - 1)].keys = {
      {0, animated->default_value * animated->display_scale},
      {1000, (animated->valid_max + 1) * animated->display_scale}};
  graph().node(operator_).params = params;
  PremiereGraphQuery query;
  query.media_path = "/media/take1.mov";
  query.sample_ticks = 0;
  // The sample at tick 0 is the default and passes, which shows that the later failure comes from
  // the value at tick 1000, one above the maximum, and not from the graph.
  EXPECT_TRUE(Query(query).consistent);
  query.sample_ticks = 1000;
  EXPECT_FALSE(Query(query).consistent);
}

// ---- manual keyframes ----

class ManualKeysTest : public GraphWalkTest {
 public:
  PremiereGraphSource ReadKeys() {
    PremiereGraphQuery query;
    query.media_path = "/media/take1.mov";
    query.read_instance_data = true;
    return Query(query);
  }
  // Index 62 is host row 63 in the full layout; LayoutParams shifts it to 55 or 49 for the shorter
  // ones. The reference is into the current graph, so it must be fetched again after SetUp.
  host_sim::GraphParam& ManualParam() { return graph().node(operator_).params[62]; }
};

TEST_F(ManualKeysTest, KeysBecomeFramesInEveryLayout) {
  for (int count : {109, 97, 85, 90}) {
    SCOPED_TRACE(count);
    TearDown();
    SetUp();
    graph().ticks_per_second = 240;
    // Key times count from the media's in point, here 100. The key at 340 is therefore 240 ticks
    // in, which is one second at 240 ticks per second, or frame 24.
    SimpleGraph("/media/take1.mov", 100, 100000);
    auto params = quorbelix::testing::EffectNodeParams();
    params[62].keys = {{100, 1}, {340, 1}, {350, 1}};  // frames 0, 24 and 25.04 at 24 frames per second
    graph().node(operator_).params = quorbelix::testing::LayoutParams(params, count);
    if (count == 90) graph().node(operator_).param_count = 90;
    const auto source = ReadKeys();
    // The keys count as queried even when the layout is unknown, which lets a caller tell a failed
    // read from one that was not asked for.
    EXPECT_TRUE(source.manual_keys_queried);
    if (count == 90) {
      EXPECT_FALSE(source.manual_keys_valid);
      continue;
    }
    EXPECT_TRUE(source.manual_keys_valid);
    EXPECT_EQ(source.manual_key_frames, (std::vector<std::int64_t>{0, 24, 25}));
  }
}

TEST_F(ManualKeysTest, NoKeysNonIncreasingKeysAndTooManyKeys) {
  SimpleGraph();
  auto source = ReadKeys();
  // No keys is a valid answer with an empty list, unlike a read that failed.
  EXPECT_TRUE(source.manual_keys_valid);
  EXPECT_TRUE(source.manual_key_frames.empty());

  // The simulated host returns the same time twice and then an earlier one. A walk that asks for
  // the next key after 10 and keeps getting 10 would not end, so times that do not increase have
  // to be refused.
  ManualParam().scripted_next_keys = {10, 10, 5};
  source = ReadKeys();
  EXPECT_FALSE(source.manual_keys_valid);

  ManualParam().scripted_next_keys.clear();
  // The keys run from 1 to 100001, one over the limit. Erasing the last leaves exactly 100000,
  // which is still accepted.
  for (PrTime t = 1; t <= 100001; ++t) ManualParam().keys[t] = 1;
  source = ReadKeys();
  EXPECT_FALSE(source.manual_keys_valid);
  ManualParam().keys.erase(100001);
  source = ReadKeys();
  EXPECT_TRUE(source.manual_keys_valid);
}

// ---- node state words ----

class NodeStateTest : public GraphWalkTest {
 public:
  void SetUp() override {
    GraphWalkTest::SetUp();
    state_ = std::make_shared<ProductionEffectState>();
  }
  void TearDown() override {
    // The state may be missing if SetUp stopped early, hence the check. It is shut down while the
    // simulated host still exists.
    if (state_) state_->Shutdown();
    state_.reset();
    GraphWalkTest::TearDown();
  }
  PremiereGraphSource ReadState() {
    PremiereGraphQuery query;
    query.media_path = "/media/take1.mov";
    // The query borrows the state, which stays owned by the fixture. Words read once are
    // remembered between calls made with the same state.
    query.state = state_.get();
    query.read_instance_data = true;
    return Query(query);
  }
  // Index 108 is host row 109, the last of the full layout. This is public because the lambdas in
  // RefusedWords reach it through a NodeStateTest reference, which protected access would not
  // allow.
  host_sim::GraphParam& StorageParam() { return graph().node(operator_).params[108]; }

  static ProjectState Stored() {
    ProjectState state;
    state.receipt = "receipt";
    state.certified_locator = "locator";
    // The length also serves the abort test, where the first check for an abort comes just before
    // payload word 256 and a shorter state would be read to the end.
    state.detail_pack_path = std::string(2000, 'p');  // more than 256 words
    state.revision = 9;
    return state;
  }

  std::shared_ptr<ProductionEffectState> state_;
};

TEST_F(NodeStateTest, ValueAndTimeCodedWordsReadBackTheState) {
  // The words can be stored in the keyframes' values or in their times; both forms must give back
  // the same state.
  for (bool time_coded : {false, true}) {
    SCOPED_TRACE(time_coded ? "time-coded" : "value-coded");
    TearDown();
    SetUp();
    SimpleGraph();
    const auto words = quorbelix::testing::NodeWords(Stored());
    StorageParam().keys =
        time_coded ? quorbelix::testing::TimeCodedKeys(words) : quorbelix::testing::ValueCodedKeys(words);
    quorbelix::testing::CapturedDiagnosticLog log;
    const auto source = ReadState();
    EXPECT_TRUE(source.node_state_queried);
    EXPECT_TRUE(source.node_state_read);
    ASSERT_TRUE(source.project_state);
    EXPECT_EQ(*source.project_state, Stored());
    EXPECT_THAT(log.Lines(), ::testing::Contains("adobe state storage read words=" +
                                                 std::to_string(words.size()) + " revision=9"));
  }
}

TEST_F(NodeStateTest, UnchangedWordsAreReadOnce) {
  SimpleGraph();
  StorageParam().keys = quorbelix::testing::ValueCodedKeys(quorbelix::testing::NodeWords(Stored()));
  ASSERT_TRUE(ReadState().project_state);
  // The first read has already fetched everything, so the difference in calls measures the second
  // read alone.
  const int first = host_->broker().CallCount("GetParam");
  const auto again = ReadState();
  ASSERT_TRUE(again.project_state);
  EXPECT_EQ(*again.project_state, Stored());
  EXPECT_EQ(host_->broker().CallCount("GetParam") - first, 8);  // the header only

  // Another node hash reads everything again.
  graph().node(operator_).hash = "effect-hash-2";
  const int second = host_->broker().CallCount("GetParam");
  ASSERT_TRUE(ReadState().project_state);
  EXPECT_GT(host_->broker().CallCount("GetParam") - second, 8);
}

TEST_F(NodeStateTest, RefusedWords) {
  struct Row {
    const char* name;
    std::function<void(NodeStateTest&, std::vector<std::uint64_t>&)> spoil;
    // This tells a finished read from a refused one. An instance without keyframes was read
    // successfully and has no state, while damaged words count as not read.
    bool read;  // node_state_read
  };
  // A changed first word breaks the magic and a flipped bit in the third breaks the digest; one
  // word too many or too few contradicts the stored length. With 96 parameters the storage row has
  // no index, so the words cannot be located.
  const std::vector<Row> rows = {
      {"no keyframes gives no state",
       [](NodeStateTest& t, std::vector<std::uint64_t>& words) {
         words.clear();
         t.StorageParam().keys.clear();
       },
       true},
      {"parameter-count 96",
       [](NodeStateTest& t, std::vector<std::uint64_t>&) { t.graph().node(t.operator_).param_count = 96; },
       false},
      {"extra-key", [](NodeStateTest&, std::vector<std::uint64_t>& words) { words.push_back(1); }, false},
      {"wrong digest", [](NodeStateTest&, std::vector<std::uint64_t>& words) { words[2] ^= 1; }, false},
      {"bad magic", [](NodeStateTest&, std::vector<std::uint64_t>& words) { words[0] += 1; }, false},
      {"missing payload word", [](NodeStateTest&, std::vector<std::uint64_t>& words) { words.pop_back(); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    SimpleGraph();
    auto words = quorbelix::testing::NodeWords(Stored());
    row.spoil(*this, words);
    // The row without keyframes has emptied both the words and the parameter's keys, so nothing is
    // written back for it.
    if (!words.empty()) StorageParam().keys = quorbelix::testing::ValueCodedKeys(words);
    const auto source = ReadState();
    EXPECT_TRUE(source.node_state_queried);
    EXPECT_EQ(source.node_state_read, row.read);
    // A refused read must hand over no state at all, not even the part decoded before the fault
    // was found.
    EXPECT_FALSE(source.project_state);
  }
}

TEST_F(NodeStateTest, AbortDuringPayloadStopsTheRead) {
  SimpleGraph();
  StorageParam().keys = quorbelix::testing::ValueCodedKeys(quorbelix::testing::NodeWords(Stored()));
  // The scripted cancel answers the very first abort check, so the header and the first 256
  // payload words are read before the walk stops. That partial payload must be discarded.
  host_->ScriptAbort(0, PF_Interrupt_CANCEL);  // checked first before payload word 256
  const auto source = ReadState();
  EXPECT_FALSE(source.node_state_read);
  EXPECT_FALSE(source.project_state);
}

}  // namespace
}  // namespace quorbelix::adobe
