// The After Effects host queries against a simulated After Effects project: the layer source of
// every kind of layer and item, sequence frames, working space, input state, read-only sequence
// data, the memory-handle readers, and the instance's image-sequence listing cache. Every query
// must leave no suite acquired and no memory handle or colour profile alive.

#include "host/adobe/host_access/ae_host_queries.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/adobe/after_effects/ae_sequence_frames.h"
#include "host_sim/simulated_host.h"
#include "tests/host/adobe/ae_project_fixture.h"
#include "tests/host/adobe/in_process_host.h"

namespace quorbelix::adobe::ae {
namespace {

namespace fs = std::filesystem;
using host_sim::AeItem;
using host_sim::AeLayer;
using host_sim::AeProject;

// Runs the host queries against a simulated After Effects project and checks both their answers
// and what they leave behind. A test puts items into the project and attaches a layer to the
// effect, then WithInData sends a command whose prepare hook runs the query on that command's in
// data. Query does this for the layer source. The host's broker counts the calls made to it and
// can be told to fail some of them or to drop a suite, which is how the tests see where a query
// stops. The project, the broker and its counts last for one test, and TearDown reports what the
// host's audit finds.
class AeHostQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = quorbelix::testing::InProcessHost(host_sim::HostKind::kAfterEffects);
    ASSERT_NE(host_, nullptr);
    instance_ = &host_->AddInstance();
    // The process id keeps test processes that run at the same time from deleting each other's
    // folder.
    folder_ = fs::temp_directory_path() / ("quorbelix-ae-queries-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    file_ = folder_ / "clip.mov";
    // The file has to exist on disk: a single footage file that cannot be found is reported as
    // kMissing, not as kFootage.
    std::ofstream(file_) << "footage";
    quorbelix::testing::AddAeComposition(project());
  }
  void TearDown() override {
    std::error_code ignored;
    // The overload with an error code does not throw on a file system error, so a failed clean-up
    // cannot end the test with an exception.
    fs::remove_all(folder_, ignored);
    for (const std::string& problem : host_->Audit()) ADD_FAILURE() << problem;
  }

  AeProject& project() { return host_->ae_project(); }

  // A footage item of one file (the test's file unless `files` is given).
  AeItem Footage(A_long id, std::vector<std::string> files = {}) {
    // The 25.0 is the frame rate that the queries later report as native_frame_rate.
    return quorbelix::testing::AeFileFootage(
        id, files.empty() ? std::vector<std::string>{file_.string()} : std::move(files), 25.0);
  }
  // An audio-visual layer on `source` in the composition, with a 200% stretch, in point 1 s and
  // duration 4 s; the effect is attached to it.
  AeLayer& Attach(AeLayer layer) {
    // The newest layer attached to the effect is the one a query sees, so a test can attach one
    // after another and query each in turn.
    layers_.push_back(
        quorbelix::testing::AttachAeLayer(project(), instance_->effect_ref(), std::move(layer)));
    return layers_.back();
  }
  static AeLayer LayerOn(A_long id, A_long source) {
    AeLayer layer;
    layer.id = id;
    layer.source_item_id = source;
    // The stretch and the times are pairs of a value and a divisor: 2/1 reads back as 2.0, 24/24
    // as 1 s and 96/24 as 4 s.
    layer.stretch = {2, 1};
    layer.in_point = {24, 24};
    layer.duration = {96, 24};
    return layer;
  }

  // Runs `body` with the in data of a command to the instance and checks that it released every
  // suite, memory handle and colour profile it used.
  void WithInData(const std::function<void(PF_InData&)>& body) {
    host_sim::CommandOptions options;
    options.instance = instance_;
    // The hook holds the body by reference, and callers read its results as soon as Send returns,
    // so it must run within Send.
    options.prepare = [&](PF_InData& in, PF_OutData&) {
      body(in);
      // Outstanding suites are looked up by thread, so this check belongs in the hook, on the same
      // thread that ran the body.
      EXPECT_TRUE(host_->broker().Outstanding(std::this_thread::get_id()).empty());
      EXPECT_EQ(project().LiveMemHandles(), 0);
      EXPECT_EQ(project().LiveColourProfiles(), 0);
    };
    host_->Send(PF_Cmd_FRAME_SETUP, options);
  }
  AeLayerSource Query() {
    AeLayerSource source;
    WithInData([&](PF_InData& in) { source = QueryLayerSource(&in); });
    return source;
  }
  // The count grows through the whole test. A check on a single query has to compare it with an
  // earlier reading or expect the running total.
  int Calls(const char* function) { return host_->broker().CallCount(function); }

  std::unique_ptr<host_sim::SimulatedHost> host_;
  // Comes from a reference the host hands out, so it is not owned here and must not be used once
  // host_ is gone.
  host_sim::EffectInstance* instance_ = nullptr;
  fs::path folder_;
  fs::path file_;
  // A deque keeps references to its elements valid when more are added at the end, so what Attach
  // returned earlier stays usable after later calls.
  std::deque<AeLayer> layers_;
};

// The rows fit one rule: an even length whose second byte is zero is read as little-endian UTF-16,
// and anything else as 8-bit text. Both end at the first zero unit or byte.
TEST(DecodeHostTextTest, TellsUtf16From8BitText) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string text;
  };
  // In the surrogate pair, D83D and DE00 combine to U+1F600, which is F0 9F 98 80 in UTF-8. A half
  // without its partner becomes U+FFFD, or EF BF BD, and a letter after it is kept. The expected
  // text for that row is split in two because B is a hex digit and would otherwise be taken into
  // the escape before it.
  const Case cases[] = {
      {"UTF-16", {0x41, 0x00, 0x42, 0x00}, "AB"},
      {"8-bit", {0x41, 0x42}, "AB"},
      {"a surrogate pair", {0x41, 0x00, 0x3D, 0xD8, 0x00, 0xDE}, "A\xF0\x9F\x98\x80"},
      {"a lone low surrogate", {0x41, 0x00, 0x00, 0xDC}, "A\xEF\xBF\xBD"},
      {"a high surrogate at the end", {0x41, 0x00, 0x3D, 0xD8}, "A\xEF\xBF\xBD"},
      {"a high surrogate before a letter",
       {0x41, 0x00, 0x3D, 0xD8, 0x42, 0x00},
       "A\xEF\xBF\xBD"
       "B"},
      {"two-byte UTF-8 from UTF-16", {0xE9, 0x00, 0x00, 0x00}, "\xC3\xA9"},
      {"three-byte UTF-8 from UTF-16", {0x41, 0x00, 0xAC, 0x20}, "A\xE2\x82\xAC"},
      {"UTF-16 stops at a zero unit", {0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, "A"},
      {"a leading zero byte", {0x00, 0x41}, ""},
      {"a first character beyond U+00FF reads as 8-bit", {0x42, 0x41, 0x43, 0x00}, "BAC"},
      {"odd length is 8-bit", {0x41, 0x00, 0x42}, "A"},
      {"one byte", {0x41}, "A"},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeHostText(c.bytes), c.text);
  }
}

// Each row starts from a plain footage layer that would answer kFootage and changes one thing
// about it. Together the rows show the stages of the query: the layer's type and flags, then its
// source item, then the footage and its files.
TEST_F(AeHostQueriesTest, LayerSourceOfEveryKindOfLayerAndItem) {
  struct Case {
    const char* name;
    std::function<void(AeItem&, AeLayer&)> shape;  // changes the row's footage item and layer
    AeSourceKind kind;
    // Whether the query should get as far as asking for the footage. Rows settled by the layer or
    // the item must end before that.
    bool touches_footage;
  };
  // Sets the file count apart from the list of names, so 50,000 files need only one string. The
  // count is captured by value because the returned function outlives this call.
  auto sequence_of = [](A_long count) {
    return [count](AeItem& item, AeLayer&) {
      item.file_count = count;
      item.files = {"/frames/0.png"};
      item.import_options = AEGP_FileSequenceImportOptions{0, 0, 1, count};
    };
  };
  const Case cases[] = {
      {"text layer", [](AeItem&, AeLayer& l) { l.object_type = AEGP_ObjectType_TEXT; },
       AeSourceKind::kTextOrShape, false},
      {"shape layer", [](AeItem&, AeLayer& l) { l.object_type = AEGP_ObjectType_VECTOR; },
       AeSourceKind::kTextOrShape, false},
      {"camera layer", [](AeItem&, AeLayer& l) { l.object_type = AEGP_ObjectType_CAMERA; },
       AeSourceKind::kCameraOrLight, false},
      {"light layer", [](AeItem&, AeLayer& l) { l.object_type = AEGP_ObjectType_LIGHT; },
       AeSourceKind::kCameraOrLight, false},
      {"layer of no object type", [](AeItem&, AeLayer& l) { l.object_type = AEGP_ObjectType_NONE; },
       AeSourceKind::kNoSource, false},
      {"adjustment layer with a source",
       [](AeItem&, AeLayer& l) { l.flags = AEGP_LayerFlag_ADJUSTMENT_LAYER; }, AeSourceKind::kAdjustmentLayer,
       false},
      {"layer without a source", [](AeItem&, AeLayer& l) { l.source_item_id = 0; }, AeSourceKind::kNoSource,
       false},
      {"precomposition", [](AeItem& i, AeLayer&) { i.type = AEGP_ItemType_COMP; }, AeSourceKind::kComposition,
       false},
      {"folder item", [](AeItem& i, AeLayer&) { i.type = AEGP_ItemType_FOLDER; }, AeSourceKind::kNoSource,
       false},
      {"missing item", [](AeItem& i, AeLayer&) { i.flags = AEGP_ItemFlag_MISSING; }, AeSourceKind::kMissing,
       false},
      {"solid", [](AeItem& i, AeLayer&) { i.signature = AEGP_FootageSignature_SOLID; }, AeSourceKind::kSolid,
       true},
      {"placeholder", [](AeItem& i, AeLayer&) { i.signature = AEGP_FootageSignature_MISSING; },
       AeSourceKind::kPlaceholder, true},
      {"footage of no signature", [](AeItem& i, AeLayer&) { i.signature = AEGP_FootageSignature_NONE; },
       AeSourceKind::kUnavailable, true},
      {"moved single file", [](AeItem& i, AeLayer&) { i.files = {"/nowhere/moved.mov"}; },
       AeSourceKind::kMissing, true},
      {"single file", [](AeItem&, AeLayer&) {}, AeSourceKind::kFootage, true},
      {"sequence of 2 files", sequence_of(2), AeSourceKind::kImageSequence, true},
      {"sequence of 50,000 files", sequence_of(50000), AeSourceKind::kImageSequence, true},
      {"sequence of 50,001 files", sequence_of(50001), AeSourceKind::kImageSequenceTooLong, true},
  };
  // Items of earlier rows stay in the project, so each row takes two fresh ids: 1001 and 1002 for
  // the first, 1003 and 1004 for the next.
  A_long next_id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AeItem item = Footage(++next_id);
    AeLayer layer = LayerOn(++next_id, item.id);
    // The changes have to be made before the item and layer are handed over, since Attach takes
    // its layer by value.
    c.shape(item, layer);
    project().AddItem(item);
    Attach(layer);
    // Read before the query, because earlier rows have already raised the count.
    const int footage_calls = Calls("AEGP_GetMainFootageFromItem");
    const AeLayerSource source = Query();
    EXPECT_EQ(source.kind, c.kind);
    // An unsupported layer is an answer and not a failure. Even the row that ends as kUnavailable
    // has no error, so the kind and the error must be read separately.
    EXPECT_EQ(source.error, 0);
    EXPECT_EQ(source.layer_id, layer.id);
    EXPECT_EQ(source.composition_item_id, quorbelix::testing::kAeCompId);
    EXPECT_EQ(Calls("AEGP_GetMainFootageFromItem") > footage_calls, c.touches_footage);
    // Timing is filled in for these three kinds. A sequence that is too long gets it as well,
    // although it passes through unchanged.
    const bool complete = c.kind == AeSourceKind::kFootage || c.kind == AeSourceKind::kImageSequence ||
                          c.kind == AeSourceKind::kImageSequenceTooLong;
    EXPECT_EQ(source.timing.valid, complete);
  }
}

TEST_F(AeHostQueriesTest, FootageAndSequenceDetails) {
  AeItem single = Footage(10);
  single.flags = AEGP_ItemFlag_USING_PROXY;
  project().AddItem(single);
  AeLayer layer = LayerOn(11, 10);
  layer.flags = AEGP_LayerFlag_TIME_REMAPPING | AEGP_LayerFlag_FRAME_BLENDING;
  Attach(layer);
  AeLayerSource source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kFootage);
  EXPECT_EQ(source.footage_path, file_);
  EXPECT_EQ(source.file_count, 1);
  EXPECT_EQ(source.source_item_id, 10);
  // The sequence fields stay empty for a single file: this count is 0 while file_count is 1.
  EXPECT_EQ(source.sequence_file_count, 0);
  EXPECT_TRUE(source.first_frame_path.empty());
  EXPECT_TRUE(source.using_proxy);
  EXPECT_TRUE(source.timing.valid);
  EXPECT_EQ(source.timing.stretch, 2.0);
  EXPECT_EQ(source.timing.in_point, 1.0);
  EXPECT_EQ(source.timing.duration, 4.0);
  EXPECT_EQ(source.timing.native_frame_rate, 25.0);
  EXPECT_TRUE(source.timing.time_remapped);
  EXPECT_TRUE(source.timing.frame_blending);

  AeItem still = Footage(20);
  // A still has no rate of its own, so the query answers 0.0 even though the item was made with
  // 25.0.
  still.flags = AEGP_ItemFlag_STILL;
  project().AddItem(still);
  Attach(LayerOn(21, 20));
  source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kFootage);
  EXPECT_EQ(source.timing.native_frame_rate, 0.0);
  EXPECT_FALSE(source.using_proxy);

  // Paths travel as UTF-16: a name outside the basic plane comes back unchanged.
  AeItem sequence = Footage(30, {"/seq/f\xC3\xA9_0.png", "/seq/f_1.png", "/seq/\xF0\x9F\x98\x80_2.png"});
  // The last two numbers are the first and last frame of the sequence. Frames 7 to 9 are three,
  // the same as the number of files.
  sequence.import_options = AEGP_FileSequenceImportOptions{0, 0, 7, 9};
  project().AddItem(sequence);
  Attach(LayerOn(31, 30));
  source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kImageSequence);
  EXPECT_EQ(source.file_count, 3);
  EXPECT_EQ(source.sequence_item_id, 30);
  EXPECT_EQ(source.sequence_file_count, 3);
  EXPECT_EQ(source.sequence_start_frame, 7);
  EXPECT_EQ(source.sequence_end_frame, 9);
  // For a sequence the footage path is the path of its first frame.
  EXPECT_EQ(source.footage_path, "/seq/f\xC3\xA9_0.png");
  EXPECT_EQ(source.first_frame_path, "/seq/f\xC3\xA9_0.png");
  EXPECT_EQ(source.last_frame_path, "/seq/\xF0\x9F\x98\x80_2.png");

  AeItem huge = Footage(40, {"/frames/0.png"});
  // One file above the limit. The first path is still read, but the last one is left empty.
  huge.file_count = 50001;
  project().AddItem(huge);
  Attach(LayerOn(41, 40));
  source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kImageSequenceTooLong);
  EXPECT_EQ(source.first_frame_path, "/frames/0.png");
  EXPECT_TRUE(source.last_frame_path.empty());
  EXPECT_EQ(source.sequence_start_frame, -1);  // no import options
  // The same footage with one file fewer is within the limit. Its files count from 0, so the last
  // of 50,000 is number 49999.
  huge.id = 50;
  huge.file_count = 50000;
  project().AddItem(huge);
  Attach(LayerOn(51, 50));
  EXPECT_EQ(Query().last_frame_path, "/frames/49999.png");
}

// A query carries on without answers it can spare and ends at those it needs. In both cases the
// source keeps the first error code it met.
TEST_F(AeHostQueriesTest, FailuresKeepTheFirstErrorAndEndWhereTheHostGivesUp) {
  project().AddItem(Footage(10));
  AeLayer zero_stretch = LayerOn(11, 10);
  // A stretch with a divisor of 0 has no value. The timing is then given up before the in point is
  // asked for, while the kind is still found.
  zero_stretch.stretch = {1, 0};
  Attach(zero_stretch);
  AeLayerSource source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kFootage);  // a valid source with invalid timing
  EXPECT_FALSE(source.timing.valid);
  EXPECT_EQ(Calls("AEGP_GetLayerInPoint"), 0);

  // Failures that are only recorded: the first one is kept.
  host_->broker().FailFunction("AEGP_GetLayerID", 41, 0, 1);
  // The numbers are the error to answer, how many calls to let through first and how many to fail
  // after that. 41 is the one kept because the layer id is asked for before the object type and
  // the item flags.
  host_->broker().FailFunction("AEGP_GetLayerObjectType", 42, 0, 1);
  host_->broker().FailFunction("AEGP_GetItemFlags", 43, 0, 1);
  source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kFootage);
  EXPECT_EQ(source.error, 41);
  // The failed id stays at 0. The other two failures do not change the outcome: the layer is still
  // treated as ordinary footage.
  EXPECT_EQ(source.layer_id, 0);

  struct Case {
    const char* function;
    AeSourceKind kind;
  };
  // A failed source item looks like a layer without a source, and only the error tells them apart.
  // A failed lock leaves no error at all: the path comes back empty, and an empty path names no
  // file on disk, hence kMissing.
  const Case ends[] = {
      {"AEGP_GetEffectLayer", AeSourceKind::kUnavailable},
      {"AEGP_GetLayerFlags", AeSourceKind::kUnavailable},
      {"AEGP_GetLayerSourceItem", AeSourceKind::kNoSource},
      {"AEGP_GetItemType", AeSourceKind::kUnavailable},
      {"AEGP_GetMainFootageFromItem", AeSourceKind::kUnavailable},
      {"AEGP_GetFootageSignature", AeSourceKind::kUnavailable},
      {"AEGP_GetFootagePath", AeSourceKind::kUnavailable},
      {"AEGP_LockMemHandle", AeSourceKind::kMissing},  // the path reads as empty
  };
  for (const Case& c : ends) {
    SCOPED_TRACE(c.function);
    // Each failure is set for one call and used up by the query of its own row, so it does not
    // reach the next one.
    host_->broker().FailFunction(c.function, 44, 0, 1);
    source = Query();
    EXPECT_EQ(source.kind, c.kind);
    EXPECT_EQ(source.timing.valid, false);
    EXPECT_EQ(source.error, std::string(c.function) == "AEGP_LockMemHandle" ? 0 : 44);
  }
}

TEST_F(AeHostQueriesTest, AMissingSuiteAnswersUnavailableAndReleasesTheOthers) {
  project().AddItem(Footage(10));
  Attach(LayerOn(11, 10));
  // Without the optional composition suite the query still runs.
  host_->broker().RemoveSuite(kAEGPCompSuite, kAEGPCompSuiteVersion26);
  AeLayerSource source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kFootage);
  EXPECT_EQ(source.composition_item_id, 0);
  // The footage suite, unlike the composition suite, is required. Without it the error is -1, as
  // no host call was made that could give a code.
  host_->broker().RemoveSuite(kAEGPFootageSuite, kAEGPFootageSuiteVersion11);
  source = Query();
  EXPECT_EQ(source.kind, AeSourceKind::kUnavailable);
  EXPECT_EQ(source.error, -1);
  // This one call comes from the first query. The second ended before it asked for the layer.
  EXPECT_EQ(Calls("AEGP_GetEffectLayer"), 1);
  // Starts with an entry in it, so an empty result shows that the query really answered.
  std::vector<std::filesystem::path> frames{"x"};
  WithInData([&](PF_InData& in) { frames = QuerySequenceFrames(&in, 3); });
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(QueryLayerSource(nullptr).kind, AeSourceKind::kUnavailable);
}

TEST_F(AeHostQueriesTest, SequenceFramesOnePathPerFrame) {
  project().AddItem(Footage(10, {"/s/0.png", "/s/1.png", "/s/2.png"}));
  Attach(LayerOn(11, 10));
  // The count passed in must equal the number of files the footage has; a smaller or larger one
  // gives an empty list, not a shortened or padded one.
  auto frames_for = [&](std::int64_t count) {
    std::vector<fs::path> frames;
    WithInData([&](PF_InData& in) { frames = QuerySequenceFrames(&in, count); });
    return frames;
  };
  EXPECT_EQ(frames_for(3), (std::vector<fs::path>{"/s/0.png", "/s/1.png", "/s/2.png"}));
  EXPECT_TRUE(frames_for(2).empty());  // not the footage's file count
  EXPECT_TRUE(frames_for(4).empty());
  // Here the count does match the single file, and the answer is still empty.
  project().UpdateItem(10, [](AeItem& item) { item.files.resize(1); });
  EXPECT_TRUE(frames_for(1).empty());  // a single file is no sequence
  project().UpdateItem(10, [](AeItem& item) { item.files = {"/s/0.png", "/s/1.png", "/s/2.png"}; });
  // Lets the first path through and fails the second. The failed frame keeps its place as an empty
  // path, so the index of each later path still matches its frame.
  host_->broker().FailFunction("AEGP_GetFootagePath", 5, 1, 1);
  EXPECT_EQ(frames_for(3), (std::vector<fs::path>{"/s/0.png", "", "/s/2.png"}));
  // Without the number of files there is nothing to compare the count with, so no list is given.
  host_->broker().FailFunction("AEGP_GetFootageNumFiles", 5, 0, 1);
  EXPECT_TRUE(frames_for(3).empty());
}

// Both readers take over the handle they are given and free it on success and on failure alike.
// The path reader always takes the bytes as UTF-16, whereas the text reader first decides between
// UTF-16 and 8-bit.
TEST_F(AeHostQueriesTest, MemoryHandleReadersAlwaysFreeTheHandle) {
  const AEGP_MemorySuite1& memory = project().memory_suite();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* path;
    const char* text;
  };
  // One byte makes no whole UTF-16 unit, so as a path it is empty. The bytes 41 42 43 00 are the
  // units 4241 and 0043, and U+4241 is E4 89 81 in UTF-8, followed by C.
  const Case cases[] = {
      {"size 1", {0x41}, "", "A"},
      {"UTF-16 with a terminator", {0x41, 0, 0x42, 0, 0, 0, 0x43, 0}, "AB", "AB"},
      {"UTF-16 without a terminator", {0x41, 0, 0x42, 0}, "AB", "AB"},
      {"8-bit text, which a path reads as UTF-16",
       {0x41, 0x42, 0x43, 0},
       "\xE4\x89\x81"
       "C",
       "ABC"},
      {"empty (locks to no block)", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reader needs a handle of its own, because the first would already have freed a shared
    // one.
    EXPECT_EQ(TakeHandlePath(memory, project().NewMemHandle(c.bytes)).string(), c.path);
    EXPECT_EQ(TakeHandleText(memory, project().NewMemHandle(c.bytes)), c.text);
    EXPECT_EQ(project().LiveMemHandles(), 0);
  }
  for (const char* failing : {"AEGP_GetMemHandleSize", "AEGP_LockMemHandle"}) {
    SCOPED_TRACE(failing);
    // Two failures are set, one for each of the two readers below.
    host_->broker().FailFunction(failing, 4, 0, 2);
    EXPECT_TRUE(TakeHandlePath(memory, project().NewMemHandle({0x41, 0})).empty());
    EXPECT_TRUE(TakeHandleText(memory, project().NewMemHandle({0x41, 0})).empty());
    EXPECT_EQ(project().LiveMemHandles(), 0);
  }
  // A null handle is allowed and reads as an empty path.
  EXPECT_TRUE(TakeHandlePath(memory, nullptr).empty());
}

// With OCIO the query takes the name of the working space, and otherwise the gamma and description
// of the composition's profile. The answers are raw settings; no encoding is chosen here.
TEST_F(AeHostQueriesTest, WorkingSpaceFromOcioOrTheCompositionProfile) {
  project().AddItem(Footage(10));
  Attach(LayerOn(11, 10));
  auto space_for = [&](std::uint32_t plugin, std::int32_t bpc) {
    AeWorkingSpace space;
    WithInData([&](PF_InData& in) { space = QueryWorkingSpace(&in, plugin, bpc); });
    return space;
  };
  AeWorkingSpace space = space_for(7001, 32);
  EXPECT_EQ(space.bits_per_channel, 32);
  EXPECT_FALSE(space.ocio);
  EXPECT_TRUE(space.has_gamma);
  EXPECT_FLOAT_EQ(space.approximate_gamma, 2.2f);
  EXPECT_EQ(space.profile_description, "sRGB IEC61966-2.1");

  host_sim::AeColourSettings eight_bit;
  // The host now gives its texts as 8-bit instead of UTF-16, and the description has to come out
  // just as readable.
  eight_bit.texts_as_utf16 = false;
  eight_bit.gamma = 1.0;
  eight_bit.description = "Linear HDTV";
  project().SetColourSettings(eight_bit);
  space = space_for(7001, 16);
  EXPECT_FLOAT_EQ(space.approximate_gamma, 1.0f);
  EXPECT_EQ(space.profile_description, "Linear HDTV");

  // The description fails: the profile is still disposed.
  host_->broker().FailFunction("AEGP_GetNewColorProfileDescription", 4, 0, 1);
  space = space_for(7001, 32);
  // The gamma does not depend on the description, so it survives when the description cannot be
  // read.
  EXPECT_TRUE(space.has_gamma);
  EXPECT_TRUE(space.profile_description.empty());

  host_sim::AeColourSettings ocio;
  ocio.ocio = true;
  ocio.ocio_working_space = "ACES - ACEScct";
  project().SetColourSettings(ocio);
  space = space_for(7001, 32);
  EXPECT_TRUE(space.ocio);
  EXPECT_EQ(space.ocio_working_space, "ACES - ACEScct");
  EXPECT_FALSE(space.has_gamma);
  // The three requests belong to the three queries before OCIO was switched on. With OCIO no
  // profile is created, so there is none to dispose of.
  EXPECT_EQ(Calls("AEGP_GetNewWorkingSpaceColorProfile"), 3);

  space = space_for(0, 8);  // not registered: nothing asked
  EXPECT_EQ(space.bits_per_channel, 8);
  EXPECT_FALSE(space.ocio);
  // Four queries with a plug-in id have asked this so far. The fifth has id 0 and returns nothing
  // but the bit depth it was given.
  EXPECT_EQ(Calls("AEGP_IsOCIOColorManagementUsed"), 4);
}

// The state is treated as a plain block of bytes and compared whole, so equal inputs must give
// equal bytes throughout.
TEST_F(AeHostQueriesTest, InputStateAndReadOnlySequenceData) {
  std::optional<PF_State> first;
  std::optional<PF_State> again;
  WithInData([&](PF_InData& in) { first = QueryInputState(&in); });
  WithInData([&](PF_InData& in) { again = QueryInputState(&in); });
  // Both values are dereferenced below, so the test cannot go on without them.
  ASSERT_TRUE(first && again);
  EXPECT_EQ(std::memcmp(&*first, &*again, sizeof(PF_State)), 0);
  // A new seed stands for changed inputs, after which the state must differ.
  instance_->input_state_seed = 5;
  WithInData([&](PF_InData& in) { again = QueryInputState(&in); });
  ASSERT_TRUE(again);
  EXPECT_NE(std::memcmp(&*first, &*again, sizeof(PF_State)), 0);
  host_->broker().FailFunction("PF_GetCurrentState", 4, 0, 1);
  WithInData([&](PF_InData& in) { EXPECT_FALSE(QueryInputState(&in)); });

  WithInData([&](PF_InData& in) { EXPECT_TRUE(ReadConstSequenceData(&in).empty()); });
  instance_->sequence_data = host_->handles().NewWithBytes({1, 2, 3});
  WithInData([&](PF_InData& in) {
    const auto bytes = ReadConstSequenceData(&in);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{1, 2, 3}));
  });
  // The handle is still set, so the empty answer comes from the failed call and not from missing
  // data.
  host_->broker().FailFunction("PF_GetConstSequenceData", 4, 0, 1);
  WithInData([&](PF_InData& in) { EXPECT_TRUE(ReadConstSequenceData(&in).empty()); });
  // The test made this handle, so it also disposes of it, and it clears the pointer so that the
  // instance is not left with a handle that no longer exists.
  host_->handles().Dispose(instance_->sequence_data);
  instance_->sequence_data = nullptr;
}

TEST_F(AeHostQueriesTest, SequenceFramesAreListedOncePerListing) {
  AeItem item = Footage(10, {"/s/0.png", "/s/1.png", "/s/2.png"});
  item.import_options = AEGP_FileSequenceImportOptions{0, 0, 4, 6};
  project().AddItem(item);
  Attach(LayerOn(11, 10));
  // This state remembers the listing between calls, so the same one has to be passed each time.
  ProductionEffectState instance;
  auto frames_now = [&] {
    std::shared_ptr<const rights::RightsSequenceSource> frames;
    WithInData(
        [&](PF_InData& in) { frames = AfterEffectsSequenceFrames(&in, QueryLayerSource(&in), instance); });
    return frames;
  };
  const auto first = frames_now();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->range_start, 4);
  EXPECT_EQ(first->range_end, 6);
  EXPECT_EQ(first->frame_paths, (std::vector<std::string>{"/s/0.png", "/s/1.png", "/s/2.png"}));
  const int listed = Calls("AEGP_GetFootagePath");
  // Comparing the pointers proves that the remembered object itself came back, not an equal copy.
  EXPECT_EQ(frames_now(), first);
  EXPECT_EQ(Calls("AEGP_GetFootagePath"), listed + 2);  // only the layer source's first and last paths

  // A new listing that cannot be listed answers null and keeps the remembered one.
  project().UpdateItem(10, [](AeItem& changed) { changed.import_options->end_frame = 7; });
  host_->broker().FailFunction("AEGP_GetFootageNumFiles", 5, 1, 1);  // the layer source's call succeeds
  EXPECT_EQ(frames_now(), nullptr);
  project().UpdateItem(10, [](AeItem& changed) { changed.import_options->end_frame = 6; });
  // With the end frame back at 6 the source matches the remembered listing again. The failed
  // attempt neither replaced nor cleared it.
  EXPECT_EQ(frames_now(), first);

  // The number of files and the frame range stay the same here, so the changed name of the last
  // file is enough to cause a new listing.
  project().UpdateItem(10, [](AeItem& changed) { changed.files[2] = "/s/two.png"; });
  const auto relisted = frames_now();
  ASSERT_NE(relisted, nullptr);
  // The test still holds the first listing, so its address cannot have been reused and the two
  // pointers can be compared.
  EXPECT_NE(relisted, first);
  EXPECT_EQ(relisted->frame_paths.back(), "/s/two.png");
  instance.Shutdown();
}

}  // namespace
}  // namespace quorbelix::adobe::ae
