// State storage through the dispatch linked into this program and a simulated host's handles:
// sequence data of both hosts, the host-saved state choice and the hidden state parameter's
// arbitrary-data callbacks.

#include "host/adobe/shared/state_storage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/adobe/host_access/ae_host_queries.h"
#include "host/adobe/host_access/parameter_tables.h"
#include "host_sim/simulated_host.h"
#include "tests/host/adobe/in_process_host.h"

namespace quorbelix::adobe {
namespace {

using Bytes = std::vector<std::uint8_t>;
using host_sim::HostKind;

// Fields not set here keep their defaults. Tests tell states apart by revision and receipt, and
// native_override matters when sequence data competes with the parameter.
ProjectState StateOf(std::uint64_t revision, std::uint8_t native_override, std::string receipt = "r") {
  ProjectState state;
  state.receipt = std::move(receipt);
  state.certified_locator = "loc";
  state.revision = revision;
  state.native_override = native_override;
  return state;
}

Bytes RecordOf(const ProjectState& state) { return SerializeProjectState(state); }

// Each test runs once per host kind with a fresh simulated host and one effect instance. Handles
// in owned_ belong to the test; a handle the module or the test body disposes must stay out of it,
// or TearDown would dispose it a second time.
class StateStorageTest : public ::testing::TestWithParam<HostKind> {
 protected:
  void SetUp() override {
    host_ = quorbelix::testing::InProcessHost(GetParam());
    ASSERT_NE(host_, nullptr);
    instance_ = &host_->AddInstance();
  }
  void TearDown() override {
    // The test's own handles go first, so that the audit sees the host after they are released.
    for (PF_Handle handle : owned_) host_->handles().Dispose(handle);
    for (const std::string& problem : host_->Audit()) ADD_FAILURE() << problem;
  }

  // Runs `body` with the in data of a command sent to the instance.
  void WithInData(const std::function<void(PF_InData&, PF_OutData&)>& body) {
    host_sim::CommandOptions options;
    options.instance = instance_;
    // The body runs inside Send, so its references are good only during that call; a test that
    // needs a value later copies it to a local.
    options.prepare = body;
    host_->Send(PF_Cmd_FRAME_SETUP, options);
  }
  PF_Err Callback(PF_ArbParamsExtra& extra, A_short id = -1) {
    // A negative id selects the state parameter's own id for the host under test, while an
    // explicit one lets a test pose as another parameter.
    extra.id = id >= 0
                   ? id
                   : (GetParam() == HostKind::kAfterEffects ? generated::kProjectStateArbitraryIdAfterEffects
                                                            : generated::kProjectStateArbitraryIdPremiere);
    host_sim::CommandOptions options;
    options.instance = instance_;
    options.extra = &extra;
    return host_->Send(PF_Cmd_ARBITRARY_CALLBACK, options).answer;
  }
  // A handle the test disposes at the end.
  PF_Handle Held(const Bytes& bytes) {
    PF_Handle handle = host_->handles().NewWithBytes(bytes);
    owned_.push_back(handle);
    return handle;
  }
  Bytes BytesOf(PF_Handle handle) {
    const auto bytes = host_->handles().Bytes(handle);
    // The copy stays usable after the handle is disposed.
    return Bytes(bytes.begin(), bytes.end());
  }

  std::unique_ptr<host_sim::SimulatedHost> host_;
  // Points at an instance that belongs to host_.
  host_sim::EffectInstance* instance_ = nullptr;
  std::vector<PF_Handle> owned_;
};

TEST_P(StateStorageTest, CallbackTable) {
  const Bytes record = RecordOf(StateOf(4, 0));
  const Bytes other = RecordOf(StateOf(5, 1));
  const Bytes unset{state_parameter::kUnsetProjectState};
  const Bytes invalid{'n', 'o', 't'};
  // A made-up, non-null address that is only compared, never followed. It shows that a refused
  // callback did not write the out pointer, not even with null.
  PF_Handle sentinel = reinterpret_cast<PF_Handle>(0x5e17);

  struct Row {
    const char* name;
    // The out pointer is passed separately so that a row can leave it out of the parameters.
    std::function<void(PF_ArbParamsExtra&, PF_Handle*)> fill;  // the out handle pointer to use
    PF_Err answer;
    std::optional<Bytes> made;  // bytes of the handle made; nothing: the out pointer is untouched
  };
  const std::vector<Row> rows = {
      {"new", [&](PF_ArbParamsExtra& e, PF_Handle* out) { e.u.new_func_params.arbPH = out; }, PF_Err_NONE,
       unset},
      {"copy",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         e.u.copy_func_params.src_arbH = Held(record);
         e.u.copy_func_params.dst_arbPH = out;
       },
       PF_Err_NONE, record},
      {"copy of no handle",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) { e.u.copy_func_params.dst_arbPH = out; }, PF_Err_NONE,
       unset},
      {"copy of invalid bytes",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         e.u.copy_func_params.src_arbH = Held(invalid);
         e.u.copy_func_params.dst_arbPH = out;
       },
       PF_Err_BAD_CALLBACK_PARAM, std::nullopt},
      {"copy without out pointer",
       [&](PF_ArbParamsExtra& e, PF_Handle*) { e.u.copy_func_params.src_arbH = Held(record); },
       PF_Err_BAD_CALLBACK_PARAM, std::nullopt},
      {"unflatten",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         e.u.unflatten_func_params.flat_dataPV = record.data();
         e.u.unflatten_func_params.buf_sizeLu = static_cast<A_u_long>(record.size());
         e.u.unflatten_func_params.arbPH = out;
       },
       PF_Err_NONE, record},
      {"unflatten of invalid bytes",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         e.u.unflatten_func_params.flat_dataPV = invalid.data();
         e.u.unflatten_func_params.buf_sizeLu = static_cast<A_u_long>(invalid.size());
         e.u.unflatten_func_params.arbPH = out;
       },
       PF_Err_BAD_CALLBACK_PARAM, std::nullopt},
      {"unflatten over the size limit",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         e.u.unflatten_func_params.flat_dataPV = record.data();
         // Only the stated size is too large; the buffer still has record.size() bytes, so the
         // refusal must come before that many bytes are read.
         e.u.unflatten_func_params.buf_sizeLu = kMaxProjectStateRecordBytes + 1;
         e.u.unflatten_func_params.arbPH = out;
       },
       PF_Err_BAD_CALLBACK_PARAM, std::nullopt},
      {"interp just below 1 takes the left",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         // States are not blended: at 0.999 the result is still the whole left record, and the
         // right one is taken from 1.0 on.
         e.u.interp_func_params = {nullptr, Held(record), Held(other), 0.999, out};
       },
       PF_Err_NONE, record},
      {"interp at 1 takes the right",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         e.u.interp_func_params = {nullptr, Held(record), Held(other), 1.0, out};
       },
       PF_Err_NONE, other},
      {"interp of NaN",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         // NaN compares false with every number, so a lone "less than 1" check would fall through
         // to the right record instead of refusing.
         e.u.interp_func_params = {nullptr, Held(record), Held(other), std::nan(""), out};
       },
       PF_Err_BAD_CALLBACK_PARAM, std::nullopt},
      {"scan of nothing",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         e.u.scan_func_params = {nullptr, "", 0, out};
       },
       PF_Err_NONE, unset},
      {"scan of a single zero",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         // The one byte counted is the literal's terminating zero, so a text that includes its
         // terminator in the size still reads as empty.
         e.u.scan_func_params = {nullptr, "", 1, out};
       },
       PF_Err_NONE, unset},
      {"scan of bad text",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         // The size of 26 is the exact length without a terminator: 24 characters of prefix and
         // the two letters, which are not hex digits.
         e.u.scan_func_params = {nullptr, "quorbelix-adobe-state:3:zz", 26, out};
       },
       PF_Err_CANNOT_PARSE_KEYFRAME_TEXT, std::nullopt},
      {"scan over the size limit",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         // As with unflatten, only the stated size is large; the text itself is one zero byte.
         e.u.scan_func_params = {nullptr, "", 14017906, out};
       },
       PF_Err_CANNOT_PARSE_KEYFRAME_TEXT, std::nullopt},
      {"scan without text",
       [&](PF_ArbParamsExtra& e, PF_Handle* out) {
         // The same size of 0 is accepted with a non-null pointer above, so it is the null pointer
         // that is refused here.
         e.u.scan_func_params = {nullptr, nullptr, 0, out};
       },
       PF_Err_CANNOT_PARSE_KEYFRAME_TEXT, std::nullopt},
  };
  // Entry i is the selector for rows[i]: one new, four copy, three unflatten, three interp and
  // five scan. The size check below catches a missing entry but not a wrong order, so a new row
  // needs its selector at the same position.
  const PF_FunctionSelector functions[] = {
      PF_Arbitrary_NEW_FUNC,       PF_Arbitrary_COPY_FUNC,      PF_Arbitrary_COPY_FUNC,
      PF_Arbitrary_COPY_FUNC,      PF_Arbitrary_COPY_FUNC,      PF_Arbitrary_UNFLATTEN_FUNC,
      PF_Arbitrary_UNFLATTEN_FUNC, PF_Arbitrary_UNFLATTEN_FUNC, PF_Arbitrary_INTERP_FUNC,
      PF_Arbitrary_INTERP_FUNC,    PF_Arbitrary_INTERP_FUNC,    PF_Arbitrary_SCAN_FUNC,
      PF_Arbitrary_SCAN_FUNC,      PF_Arbitrary_SCAN_FUNC,      PF_Arbitrary_SCAN_FUNC,
      PF_Arbitrary_SCAN_FUNC};
  ASSERT_EQ(std::size(functions), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // Zeroed for every row, so whatever a row does not fill in, such as the source handle or the
    // out pointer of a copy, is null.
    PF_ArbParamsExtra extra{};
    extra.which_function = functions[i];
    PF_Handle out = sentinel;
    // Filling happens here and not when the table is built, so the handles a row needs are made
    // just before its call.
    rows[i].fill(extra, &out);
    EXPECT_EQ(Callback(extra), rows[i].answer);
    if (!rows[i].made) {
      EXPECT_EQ(out, sentinel);
      continue;
    }
    // This must stop the test before the next line, because the sentinel is no real handle and
    // TearDown would try to dispose it.
    ASSERT_NE(out, sentinel);
    // A handle made by a callback belongs to the caller.
    owned_.push_back(out);
    EXPECT_EQ(BytesOf(out), *rows[i].made);
  }
}

TEST_P(StateStorageTest, CallbacksThatAnswerIntoCallerBuffers) {
  const Bytes record = RecordOf(StateOf(4, 0));
  PF_Handle handle = Held(record);
  // A single byte that is neither a record nor the unset value.
  PF_Handle unreadable = Held(Bytes{'x'});

  // Flat size, then flatten into a buffer of exactly that size; one byte more is refused and the
  // buffer is left as it was.
  PF_ArbParamsExtra extra{};
  extra.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
  A_u_long size = 0;
  extra.u.flat_size_func_params = {nullptr, handle, &size};
  ASSERT_EQ(Callback(extra), PF_Err_NONE);
  EXPECT_EQ(size, record.size());
  extra.u.flat_size_func_params = {nullptr, unreadable, &size};
  EXPECT_EQ(Callback(extra), PF_Err_BAD_CALLBACK_PARAM);
  extra.u.flat_size_func_params = {nullptr, handle, nullptr};
  EXPECT_EQ(Callback(extra), PF_Err_BAD_CALLBACK_PARAM);

  // One byte longer than the record, so the oversized request below still describes real memory.
  Bytes flat(record.size() + 1, 0xAB);
  extra.which_function = PF_Arbitrary_FLATTEN_FUNC;
  extra.u.flatten_func_params = {nullptr, handle, static_cast<A_u_long>(record.size() + 1), flat.data()};
  EXPECT_EQ(Callback(extra), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(flat, Bytes(record.size() + 1, 0xAB));
  extra.u.flatten_func_params.buf_sizeLu = static_cast<A_u_long>(record.size());
  EXPECT_EQ(Callback(extra), PF_Err_NONE);
  // The buffer's extra last byte is left out of the comparison.
  EXPECT_EQ(Bytes(flat.begin(), flat.end() - 1), record);

  // Compare answers only equal or not equal.
  PF_ArbCompareResult compare = -1;
  extra.which_function = PF_Arbitrary_COMPARE_FUNC;
  extra.u.compare_func_params = {nullptr, handle, Held(record), &compare};
  EXPECT_EQ(Callback(extra), PF_Err_NONE);
  EXPECT_EQ(compare, PF_ArbCompare_EQUAL);
  // Revision 9 is above 4, yet the answer is plain inequality and not an order.
  extra.u.compare_func_params = {nullptr, handle, Held(RecordOf(StateOf(9, 0))), &compare};
  EXPECT_EQ(Callback(extra), PF_Err_NONE);
  EXPECT_EQ(compare, PF_ArbCompare_NOT_EQUAL);
  // Without this reset the variable would still hold the previous answer and could not show that a
  // refusal leaves it alone.
  compare = -1;
  extra.u.compare_func_params = {nullptr, handle, unreadable, &compare};
  EXPECT_EQ(Callback(extra), PF_Err_BAD_CALLBACK_PARAM);
  EXPECT_EQ(compare, -1);

  // Dispose frees the handle; without one it is a no-op.
  extra.which_function = PF_Arbitrary_DISPOSE_FUNC;
  extra.u.dispose_func_params = {nullptr, nullptr};
  EXPECT_EQ(Callback(extra), PF_Err_NONE);
  // Made without Held because the callback frees it.
  PF_Handle doomed = host_->handles().NewWithBytes(record);
  extra.u.dispose_func_params = {nullptr, doomed};
  EXPECT_EQ(Callback(extra), PF_Err_NONE);
  EXPECT_FALSE(host_->handles().IsLive(doomed));

  // Unknown functions and foreign parameter ids are refused.
  extra.which_function = 11;
  EXPECT_EQ(Callback(extra), PF_Err_BAD_CALLBACK_PARAM);
  extra.which_function = PF_Arbitrary_FLAT_SIZE_FUNC;
  // Everything but the id is valid again, so id 7 alone explains the refusal.
  extra.u.flat_size_func_params = {nullptr, handle, &size};
  EXPECT_EQ(Callback(extra, 7), PF_Err_BAD_CALLBACK_PARAM);
  host_sim::CommandOptions no_extra;
  no_extra.instance = instance_;
  EXPECT_EQ(host_->Send(PF_Cmd_ARBITRARY_CALLBACK, no_extra).answer, PF_Err_BAD_CALLBACK_PARAM);
}

TEST_P(StateStorageTest, PrintThenScanRoundTrips) {
  // Eight different bytes in the revision expose a lost or swapped byte, and the receipt carries a
  // line break through the text form.
  ProjectState state = StateOf(0x0102030405060708ull, 1, "QUORBELIX-RIGHTS-RECEIPT/1\nx");
  // The explicit length keeps the embedded zero and the byte after it; built from the pointer
  // alone, the string would end after five characters.
  state.release_attachment = std::string("QVRA1\0\xff", 7);
  state.mode = 3;
  for (const Bytes& value : {RecordOf(state), Bytes{state_parameter::kUnsetProjectState}}) {
    PF_ArbParamsExtra extra{};
    extra.which_function = PF_Arbitrary_PRINT_SIZE_FUNC;
    A_u_long size = 0;
    PF_Handle handle = Held(value);
    extra.u.print_size_func_params = {nullptr, handle, &size};
    ASSERT_EQ(Callback(extra), PF_Err_NONE);
    // The size includes the terminating zero, so it is at least 1. At 0 the unsigned size - 1
    // below would wrap around.
    ASSERT_GE(size, 1u);

    // One byte short is refused and writes nothing.
    std::string text(size, '#');
    extra.which_function = PF_Arbitrary_PRINT_FUNC;
    extra.u.print_func_params = {nullptr, 0, handle, size - 1, text.data()};
    EXPECT_EQ(Callback(extra), PF_Err_BAD_CALLBACK_PARAM);
    EXPECT_EQ(text, std::string(size, '#'));
    extra.u.print_func_params.print_sizeLu = size;
    ASSERT_EQ(Callback(extra), PF_Err_NONE);
    EXPECT_EQ(text.back(), '\0');
    // The only zero is the last byte, although the attachment contains one: binary content must
    // not cut the text short.
    EXPECT_EQ(std::strlen(text.c_str()), size - 1);

    PF_Handle scanned = nullptr;
    extra.which_function = PF_Arbitrary_SCAN_FUNC;
    extra.u.scan_func_params = {nullptr, text.data(), size, &scanned};  // with its trailing zero
    ASSERT_EQ(Callback(extra), PF_Err_NONE);
    owned_.push_back(scanned);
    EXPECT_EQ(BytesOf(scanned), value);
  }
}

TEST_P(StateStorageTest, ScanningAnOlderRecordStoresTheCurrentVersion) {
  // A minimal version 1 record: its header and six empty texts.
  Bytes old = {'Q', 'U', 'O', 'R', 'B', 'E', 'L', 'I', 'X', '-', 'A', 'D',
               'O', 'B', 'E', '-', 'S', 'T', 'A', 'T', 'E', '/', '1', '\n'};
  // An empty text takes four zero bytes, so the whole record is 24 bytes of header plus 24, or 48.
  for (int text = 0; text < 6; ++text) old.insert(old.end(), {0, 0, 0, 0});
  ProjectState parsed;
  ASSERT_TRUE(ParseProjectState(old, parsed));
  // The prefix carries 3 although the record inside is headed version 1, and the scan accepts the
  // pair.
  const std::string text = "quorbelix-adobe-state:3:" + ProjectHex(old);
  PF_ArbParamsExtra extra{};
  extra.which_function = PF_Arbitrary_SCAN_FUNC;
  PF_Handle scanned = nullptr;
  // The size leaves out the terminator here, while the round trip above counts it; both forms must
  // scan.
  extra.u.scan_func_params = {nullptr, text.c_str(), static_cast<A_u_long>(text.size()), &scanned};
  ASSERT_EQ(Callback(extra), PF_Err_NONE);
  owned_.push_back(scanned);
  // The expected bytes are the parsed state serialized again: a scan rewrites the record instead
  // of copying its input.
  EXPECT_EQ(BytesOf(scanned), RecordOf(parsed));
  EXPECT_NE(BytesOf(scanned), old);
}

TEST_P(StateStorageTest, SequenceDataOfBothFormsIsReadBackAndRefusedBytesGiveDefaults) {
  const ProjectState state = StateOf(7, 1);
  InstanceUuid uuid{};
  // Marking the first and the last byte exposes a UUID that is shifted or cut off.
  uuid[0] = 0x42;
  uuid[15] = 0x17;
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<InstanceUuid> uuid;  // what After Effects reads
    ProjectState state;
  };
  const std::vector<Case> cases = {
      {"version 2", ProjectSequenceV2(uuid, state), uuid, state},
      {"version 2 with a zero uuid", ProjectSequenceV2(InstanceUuid{}, state), std::nullopt, state},
      {"bare record", RecordOf(state), std::nullopt, state},
      {"garbage", Bytes{'n', 'o', 'p', 'e'}, std::nullopt, ProjectState{}},
      {"version 2 around garbage",
       [&] {
         Bytes bytes = ProjectSequenceV2(uuid, state);
         // Flipping the last byte spoils the state but not the UUID before it, so the two are
         // judged separately: the UUID is still read and the state falls back to defaults.
         bytes.back() ^= 0xFF;
         return bytes;
       }(),
       uuid, ProjectState{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance_->sequence_data = Held(c.bytes);
    WithInData([&](PF_InData& in, PF_OutData&) {
      // This reader returns the state alone and must agree with the After Effects reader for both
      // forms and for refused bytes.
      EXPECT_EQ(ReadProjectState(&in), c.state);
      const AfterEffectsSequence read = ReadAfterEffectsSequence(&in);
      EXPECT_EQ(read.state, c.state);
      EXPECT_EQ(read.uuid, c.uuid);
    });
  }
  // With no handle at all, both readers behave as for garbage: default state and no UUID.
  instance_->sequence_data = nullptr;
  WithInData([&](PF_InData& in, PF_OutData&) {
    EXPECT_EQ(ReadProjectState(&in), ProjectState{});
    EXPECT_FALSE(ReadAfterEffectsSequence(&in).uuid);
  });
}

TEST_P(StateStorageTest, WritingSequenceDataReplacesTheHandleAndDisposesTheOldOneOnRequest) {
  const ProjectState state = StateOf(2, 0);
  InstanceUuid uuid{};
  uuid[3] = 9;
  for (const bool dispose : {false, true}) {
    SCOPED_TRACE(dispose);
    // Not registered through Held, because in one of the two rounds the write itself disposes it.
    PF_Handle previous = host_->handles().NewWithBytes(RecordOf(ProjectState{}));
    instance_->sequence_data = previous;
    PF_Handle written = nullptr;
    WithInData([&](PF_InData& in, PF_OutData& out) {
      ASSERT_EQ(WriteAfterEffectsSequence(&in, &out, uuid, state, dispose), PF_Err_NONE);
      // Copied out because the out data is gone once Send returns.
      written = out.sequence_data;
    });
    ASSERT_NE(written, previous);
    owned_.push_back(written);
    EXPECT_EQ(host_->handles().IsLive(previous), !dispose);
    // When disposal is not requested, the old handle stays the caller's to free.
    if (!dispose) host_->handles().Dispose(previous);
    const AfterEffectsSequence read = ParseAfterEffectsSequence(BytesOf(written));
    EXPECT_EQ(read.uuid, uuid);
    EXPECT_EQ(read.state, state);
  }
  // An allocation failure answers 4 and leaves the out record alone.
  instance_->sequence_data = nullptr;
  // Armed right before the write, since the failure is spent on the next allocation.
  host_->handles().FailNextAllocations(1);
  WithInData([&](PF_InData& in, PF_OutData& out) {
    // Starting from null makes any handle left behind by the failed write visible.
    out.sequence_data = nullptr;
    EXPECT_EQ(WriteAfterEffectsSequence(&in, &out, uuid, state, true), PF_Err_OUT_OF_MEMORY);
    EXPECT_EQ(out.sequence_data, nullptr);
  });
}

TEST_P(StateStorageTest, HostSavedStateChoosesBetweenSequenceDataAndTheParameter) {
  // The table built for each case ends at this index; the rows before it are zeroed fillers.
  const int row = state_parameter::kStateParameterIndex;
  struct Case {
    const char* name;
    std::optional<ProjectState> sequence;
    std::optional<Bytes> parameter;  // nothing: no value handle
    bool ok;
    std::optional<ProjectState> result;
    bool parameter_won;
  };
  // Revision 5 is below the sequence's 7, yet the parameter wins as long as native_override is 0.
  // With the override at 1, the sequence's revision 7 beats 5.
  const ProjectState param5 = StateOf(5, 0, "param");
  const std::vector<Case> cases = {
      {"older parameter loses to an overriding sequence", StateOf(7, 1), RecordOf(param5), true,
       StateOf(7, 1), false},
      {"parameter wins without the override", StateOf(7, 0), RecordOf(param5), true, param5, true},
      {"unset parameter keeps the sequence", StateOf(7, 0), Bytes{0}, true, StateOf(7, 0), false},
      {"no value handle reads as unset", StateOf(3, 0), std::nullopt, true, StateOf(3, 0), false},
      {"no sequence data gives the parameter", std::nullopt, RecordOf(param5), true, param5, true},
      {"invalid parameter bytes", StateOf(7, 0), Bytes{'x', 'y'}, false, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    instance_->sequence_data = c.sequence ? Held(RecordOf(*c.sequence)) : nullptr;
    std::vector<PF_ParamDef> defs(row + 1);
    defs[row].param_type = PF_Param_ARBITRARY_DATA;
    defs[row].u.arb_d.value = c.parameter ? Held(*c.parameter) : nullptr;
    std::vector<PF_ParamDef*> params;
    // The pointers refer into defs, so it must not grow after this. Changing a row's type later is
    // seen through them.
    for (PF_ParamDef& def : defs) params.push_back(&def);
    WithInData([&](PF_InData& in, PF_OutData&) {
      // Both runs present Premiere Pro's application id, whichever host is simulated.
      in.appl_id = PF_ApplId_PREMIERE;
      in.num_params = row + 1;
      ProjectState out = StateOf(99, 0, "untouched");
      // Starts as the opposite of the expected answer, so a reader that never sets the flag fails
      // the check.
      bool won = !c.parameter_won;
      EXPECT_EQ(ReadHostProjectState(&in, params.data(), out, &won), c.ok);
      // On refusal the output must keep revision 99, so a caller's state is not half overwritten.
      EXPECT_EQ(out, c.result.value_or(StateOf(99, 0, "untouched")));
      // A refused read makes no promise about the flag.
      if (c.ok) {
        EXPECT_EQ(won, c.parameter_won);
      }
      // A row of another type makes the parameter unreadable.
      defs[row].param_type = PF_Param_FLOAT_SLIDER;
      ProjectState other = StateOf(99, 0, "untouched");
      EXPECT_FALSE(ReadHostProjectState(&in, params.data(), other));
      EXPECT_EQ(other, StateOf(99, 0, "untouched"));
      defs[row].param_type = PF_Param_ARBITRARY_DATA;
    });
  }
  // The last case's handle is freed in TearDown, so the instance must not go on pointing at it.
  instance_->sequence_data = nullptr;
}

TEST_P(StateStorageTest, SessionQueryAsksTheInterfaceQuestionsOnlyOnTheInterfaceThread) {
  // All three conditions are switched on, so a bit that is missing below was not asked for, or the
  // host has no suite for it.
  host_->SetRenderEngine(true);
  host_->SetInteractiveUiSuppressed(true);
  host_->SetRenderQueueState(AEGP_RenderQueueState_RENDERING);
  // Premiere Pro offers none of the suites: every bit stays clear.
  const bool after_effects = GetParam() == HostKind::kAfterEffects;
  WithInData([&](PF_InData& in, PF_OutData&) {
    // Off the interface thread only the render engine bit is reported, though the other two
    // conditions hold as well.
    EXPECT_EQ(ae::QuerySession(&in, false), after_effects ? ae::kSessionRenderEngine : 0u);
    EXPECT_EQ(ae::QuerySession(&in, true), after_effects ? ae::kSessionRenderEngine |
                                                               ae::kSessionInteractiveUiSuppressed |
                                                               ae::kSessionRenderQueueRendering
                                                         : 0u);
  });
  // With everything off, even the full query gives 0, so the bits above came from the host's
  // state. A paused render queue does not count as rendering.
  host_->SetRenderEngine(false);
  host_->SetInteractiveUiSuppressed(false);
  host_->SetRenderQueueState(AEGP_RenderQueueState_PAUSED);
  WithInData([&](PF_InData& in, PF_OutData&) { EXPECT_EQ(ae::QuerySession(&in, true), 0u); });
}

INSTANTIATE_TEST_SUITE_P(BothHosts, StateStorageTest,
                         ::testing::Values(HostKind::kAfterEffects, HostKind::kPremiere));

}  // namespace
}  // namespace quorbelix::adobe
