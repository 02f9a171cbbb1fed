/*
 * Drives SimulatedHost with a tiny in-process effect and checks what the host hands over, takes
 * back and reports. The fixture builds a host with one instance and sends PARAMS_SETUP; the tests
 * then send commands to FakeMain and read the outcome from CommandResult, the instance or Audit().
 * The static members of FakeEffect carry settings into the effect and the checked-out value back,
 * so they are shared by the whole program.
 */
#include "host_sim/simulated_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace quorbelix::host_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// A tiny effect written against the interface, to exercise what the host offers.
struct FakeEffect {
  // The flags are atomic because renders on several threads read them at once.
  static inline std::atomic<bool> leak_suite{false};
  static inline std::atomic<bool> leak_checkout{false};
  static inline std::atomic<bool> leak_handle{false};
  static inline double checked_out_value = 0;
  static inline A_long checked_out_time = 0;
};

PF_Err FakeMain(PF_Cmd cmd, PF_InData* in, PF_OutData* out, PF_ParamDef* params[], PF_LayerDef*,
                void* extra) {
  switch (cmd) {
    case PF_Cmd_PARAMS_SETUP: {
      PF_ParamDef slider{};
      slider.param_type = PF_Param_FLOAT_SLIDER;
      std::strcpy(slider.name, "Smile");
      slider.u.fs_d.value = 0.25;
      // The input layer already holds index 0, so the slider becomes index 1, which the checkout
      // and the changed-value command rely on, and the arbitrary row becomes 2.
      if (PF_Err err = in->inter.add_param(in->effect_ref, -1, &slider)) return err;
      PF_ParamDef state{};
      state.param_type = PF_Param_ARBITRARY_DATA;
      state.u.arb_d.dephault = in->utils->host_new_handle(1);
      return in->inter.add_param(in->effect_ref, -1, &state);
    }
    case PF_Cmd_SEQUENCE_SETUP: out->sequence_data = in->utils->host_new_handle(16); return PF_Err_NONE;
    case PF_Cmd_SEQUENCE_SETDOWN: in->utils->host_dispose_handle(in->sequence_data); return PF_Err_NONE;
    case PF_Cmd_DO_DIALOG:  // writes a committed state back as new sequence data
      // Both handles are alive at once here, so they cannot share an address. The size of 24
      // against the 16 of SEQUENCE_SETUP lets a test tell which one the host kept.
      out->sequence_data = in->utils->host_new_handle(24);
      in->utils->host_dispose_handle(in->sequence_data);
      return PF_Err_NONE;
    case PF_Cmd_RENDER: {
      const void* suite = nullptr;
      in->pica_basicP->AcquireSuite(kPFParamUtilsSuite, 3, &suite);
      if (!FakeEffect::leak_suite) in->pica_basicP->ReleaseSuite(kPFParamUtilsSuite, 3);
      // Static storage keeps the record alive after the call when leak_checkout skips the checkin;
      // thread_local gives each render thread its own.
      static thread_local PF_ParamDef copy{};
      if (PF_Err err =
              in->inter.checkout_param(in->effect_ref, 1, FakeEffect::checked_out_time, 1, 24, &copy)) {
        return err;
      }
      FakeEffect::checked_out_value = copy.u.fs_d.value;
      if (!FakeEffect::leak_checkout) in->inter.checkin_param(in->effect_ref, &copy);
      if (FakeEffect::leak_handle) in->utils->host_new_handle(3);
      return PF_Err_NONE;
    }
    case PF_Cmd_USER_CHANGED_PARAM:
      // Using the index from extra as the value shows in one number that extra arrived and that
      // the edit was taken over.
      params[1]->u.fs_d.value = static_cast<PF_UserChangedParamExtra*>(extra)->param_index;
      params[1]->uu.change_flags = PF_ChangeFlag_CHANGED_VALUE;
      return PF_Err_NONE;
    default: return PF_Err_NONE;
  }
}

// The host owns the instance, so instance_ is valid only while host_ lives. Each test has its own
// fixture, whose destruction ends the host; otherwise the next SetUp would be refused a new one.
class SimulatedHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flags outlive a test, so a leak switched on in one would carry over into the next.
    FakeEffect::leak_suite = FakeEffect::leak_checkout = FakeEffect::leak_handle = false;
    HostOptions options;
    options.kind = HostKind::kPremiere;
    ASSERT_TRUE(SimulatedHost::Create(PluginModule::InProcess(nullptr, FakeMain), options, host_).ok());
    instance_ = &host_->AddInstance();
    ASSERT_EQ(host_->Send(PF_Cmd_PARAMS_SETUP, Options()).answer, PF_Err_NONE);
  }
  CommandOptions Options() {
    CommandOptions options;
    options.instance = instance_;
    return options;
  }
  std::unique_ptr<SimulatedHost> host_;
  EffectInstance* instance_ = nullptr;
};

TEST_F(SimulatedHostTest, OnlyOneHostRunsAtATime) {
  std::unique_ptr<SimulatedHost> second;
  EXPECT_EQ(SimulatedHost::Create(PluginModule::InProcess(nullptr, FakeMain), {}, second).code,
            StatusCode::kFailedPrecondition);
}

TEST_F(SimulatedHostTest, ChecksOutKeyframedValuesAtAnyTime) {
  ASSERT_THAT(instance_->parameters, SizeIs(3));  // the input layer and the two declared rows
  EXPECT_EQ(instance_->parameters[0].param_type, PF_Param_LAYER);
  instance_->keyframes[1] = {{0, 0.0}, {24, 1.0}};
  // Times outside the keys take the nearest key's value: -5 gives 0.0 and 100 gives 1.0. Time 12
  // lies halfway, 12/24 = 0.5. The slider's own 0.25 must not appear once keyframes exist.
  for (auto [time, expected] : {std::pair{-5, 0.0}, {12, 0.5}, {24, 1.0}, {100, 1.0}}) {
    FakeEffect::checked_out_time = time;
    const CommandResult result = host_->Send(PF_Cmd_RENDER, Options());
    EXPECT_EQ(result.answer, PF_Err_NONE);
    EXPECT_THAT(result.problems, IsEmpty());
    EXPECT_DOUBLE_EQ(FakeEffect::checked_out_value, expected) << time;
  }
  EXPECT_THAT(host_->Audit(), IsEmpty());
}

TEST_F(SimulatedHostTest, ValuesTheEffectMarksChangedBecomeTheHosts) {
  PF_UserChangedParamExtra change{7};
  CommandOptions options = Options();
  options.extra = &change;
  host_->Send(PF_Cmd_USER_CHANGED_PARAM, options);
  EXPECT_EQ(instance_->parameters[1].u.fs_d.value, 7.0);
}

TEST_F(SimulatedHostTest, HoldsSequenceDataAndReportsWhatACommandLeaves) {
  host_->Send(PF_Cmd_SEQUENCE_SETUP, Options());
  EXPECT_NE(instance_->sequence_data, nullptr);
  EXPECT_THAT(host_->Audit(), IsEmpty());  // held by the host, not leaked

  FakeEffect::leak_suite = true;
  FakeEffect::leak_checkout = true;
  FakeEffect::leak_handle = true;
  const CommandResult leaky = host_->Send(PF_Cmd_RENDER, Options());
  // The lost 3-byte handle is missing here and appears only in the audit, since a handle may
  // rightly outlive its command, as sequence data does.
  EXPECT_THAT(leaky.problems, ElementsAre("suite still acquired after the command: PF Param Utils Suite 3",
                                          "parameter still checked out after the command"));
  EXPECT_THAT(host_->Audit(), ElementsAre("suite never released: PF Param Utils Suite 3",
                                          "1 parameter(s) never checked in", "handle leaked: 3 bytes"));
  host_->Send(PF_Cmd_SEQUENCE_SETDOWN, Options());
  EXPECT_EQ(instance_->sequence_data, nullptr);
}

TEST_F(SimulatedHostTest, KeepsSequenceDataAnyCommandReplaces) {
  host_->Send(PF_Cmd_SEQUENCE_SETUP, Options());
  host_->Send(PF_Cmd_DO_DIALOG, Options());
  ASSERT_NE(instance_->sequence_data, nullptr);
  EXPECT_EQ(host_->handles().Size(instance_->sequence_data), 24u);
  host_->Send(PF_Cmd_SEQUENCE_SETDOWN, Options());
  EXPECT_THAT(host_->Audit(), IsEmpty());  // nothing leaked, nothing disposed twice
}

TEST_F(SimulatedHostTest, AccountsSuitesPerRenderThread) {
  std::vector<CommandResult> results(4);
  std::vector<std::function<void()>> work;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Each job writes only its own slot of a vector sized beforehand. If suites were counted for
    // the whole process, a render that ended while another still held the suite would report a
    // problem.
    work.emplace_back([this, &results, i] { results[i] = host_->Send(PF_Cmd_RENDER, Options()); });
  }
  SimulatedHost::RunConcurrently(work);
  for (const CommandResult& result : results) EXPECT_THAT(result.problems, IsEmpty());
  EXPECT_THAT(host_->Audit(), IsEmpty());
}

TEST_F(SimulatedHostTest, ScriptsAbortAndProgressAnswers) {
  // The 2 is the number of calls let through: the third one cancels.
  host_->ScriptAbort(2, PF_Interrupt_CANCEL);
  PF_InData in{};
  // The hook copies the input record so that the test can call the host's callbacks itself after
  // the command; FakeMain does nothing for ABOUT.
  host_->Send(PF_Cmd_ABOUT, {.prepare = [&in](PF_InData& record, PF_OutData&) { in = record; }});
  EXPECT_EQ(in.inter.abort(in.effect_ref), PF_Err_NONE);
  EXPECT_EQ(in.inter.abort(in.effect_ref), PF_Err_NONE);
  EXPECT_EQ(in.inter.abort(in.effect_ref), PF_Interrupt_CANCEL);
  host_->ScriptProgress(2, PF_Interrupt_CANCEL);
  EXPECT_EQ(in.inter.progress(in.effect_ref, 1, 10), PF_Err_NONE);
  EXPECT_EQ(in.inter.progress(in.effect_ref, 5, 10), PF_Interrupt_CANCEL);
  EXPECT_THAT(host_->ProgressCalls(), ElementsAre(std::pair{1, 10}, std::pair{5, 10}));
}

}  // namespace
}  // namespace quorbelix::host_sim
