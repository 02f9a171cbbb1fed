/*
 * Checks how a failure turns into the host's answer. FailureResponder maps the kind to an error
 * code, decides whether the message reaches the host's output record, and logs the failure. It
 * remembers which conditions it has announced, so each test builds its own responder. ReportError
 * writes a message and its display flag directly, and AdobeSampleGate separately limits how often
 * a keyed sample is let through.
 */
#include "host/adobe/frames/failure_answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct KindCase {
  // Kept as a plain integer and cast at the call, so the table can also hold a value such as 9,
  // which is answered like 6.
  std::int32_t kind;
  PF_Err answer;
  bool shows_message;
};

TEST(FailureResponderTest, EachKindHasItsHostAnswerAndMessageRule) {
  // The answer and the message are independent: kinds 0, 3 and 5 all return no error, yet only 3
  // shows its text.
  const std::vector<KindCase> cases = {
      {0, PF_Err_NONE, false},
      {1, PF_Interrupt_CANCEL, false},
      {2, PF_Err_OUT_OF_MEMORY, true},
      {3, PF_Err_NONE, true},
      {4, PF_Err_BAD_CALLBACK_PARAM, true},
      {5, PF_Err_NONE, false},
      {6, PF_Err_INTERNAL_STRUCT_DAMAGED, true},
      {9, PF_Err_INTERNAL_STRUCT_DAMAGED, true},
  };
  testing::CapturedDiagnosticLog log;
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.kind);
    // A fresh responder for each row keeps a condition announced by one row from silencing the
    // next, since all rows use the same condition.
    FailureResponder responder;
    PF_OutData out{};
    EXPECT_EQ(responder.Respond(&out, static_cast<AdobeFailure>(c.kind), 77, "It broke.",
                                PersistentCondition::kRenderFailure),
              c.answer);
    EXPECT_EQ(std::string(out.return_msg), c.shows_message ? "It broke." : "");
    EXPECT_EQ(out.out_flags, c.shows_message ? PF_OutFlag_DISPLAY_ERROR_MESSAGE : 0);
  }
  const auto lines = log.Lines();
  // Silent kinds are logged too, so there is one line for each row.
  ASSERT_EQ(lines.size(), cases.size());
  // The response is the code returned to the host, while host_error is the 77 passed in.
  EXPECT_EQ(lines[1], "adobe render failure kind=1 response=1 host_error=77 message=It broke.");
  EXPECT_EQ(lines.back(), "adobe render failure kind=9 response=6 host_error=77 message=It broke.");
}

TEST(FailureResponderTest, APassThroughConditionIsAnnouncedOnceUntilARenderSucceeds) {
  FailureResponder responder;
  auto pass_through = [&responder](const char* message) {
    // A new record for each call, so an empty message means that this call wrote nothing.
    PF_OutData out{};
    EXPECT_EQ(
        responder.Respond(&out, AdobeFailure::kPassThrough, 0, message, PersistentCondition::kRenderFailure),
        PF_Err_NONE);
    return std::string(out.return_msg);
  };
  EXPECT_EQ(pass_through("Quorbelix could not render this frame."), "Quorbelix could not render this frame.");
  EXPECT_EQ(pass_through("Quorbelix could not render this frame."), "");
  // Clearing re-arms the render failure condition, so the next message is shown again.
  responder.ClearRenderFailure();
  EXPECT_EQ(pass_through("Quorbelix could not decode the After Effects frame."),
            "Quorbelix could not decode the After Effects frame.");

  // Other conditions stay announced for the life of the process.
  PF_OutData out{};
  EXPECT_TRUE(responder.Announce(&out, PersistentCondition::kNonSquarePixels, kNonSquarePixelsMessage));
  responder.ClearRenderFailure();
  PF_OutData again{};
  EXPECT_FALSE(responder.Announce(&again, PersistentCondition::kNonSquarePixels, kNonSquarePixelsMessage));
  EXPECT_EQ(again.out_flags, 0);
}

TEST(FailureResponderTest, RetimedAndEncodingNoticesYieldToAMessageAlreadyShown) {
  FailureResponder responder;
  PF_OutData busy{};
  ReportError(&busy, "Another message.");
  EXPECT_FALSE(responder.Announce(&busy, PersistentCondition::kRetimedClip, kRetimedClipMessage));
  // Yielding does not count as announcing, so the notice is still available for the next quiet
  // record.
  EXPECT_FALSE(responder.Announced(PersistentCondition::kRetimedClip));
  EXPECT_EQ(std::string(busy.return_msg), "Another message.");
  PF_OutData quiet{};
  EXPECT_TRUE(responder.Announce(&quiet, PersistentCondition::kRetimedClip, kRetimedClipMessage));
  EXPECT_EQ(std::string(quiet.return_msg), kRetimedClipMessage);
  EXPECT_TRUE(responder.Announced(PersistentCondition::kRetimedClip));
  // Other conditions do not yield.
  EXPECT_TRUE(responder.Announce(&busy, PersistentCondition::kInterlacedMedia, kInterlacedMediaMessage));
}

TEST(FailureResponderTest, TwoThreadsHittingOneConditionShowItOnce) {
  FailureResponder responder;
  // Sized before the threads start, so the references they hold stay valid.
  std::vector<PF_OutData> outs(8);
  std::vector<std::thread> threads;
  for (PF_OutData& out : outs) {
    threads.emplace_back([&responder, &out] {
      responder.Respond(&out, AdobeFailure::kPassThrough, 0, "once", PersistentCondition::kCpuBackend);
    });
  }
  for (std::thread& thread : threads) thread.join();
  // Which thread wins is not fixed, so the test counts the records with the flag instead of
  // looking at a particular one.
  int shown = 0;
  for (const PF_OutData& out : outs) shown += (out.out_flags & PF_OutFlag_DISPLAY_ERROR_MESSAGE) != 0;
  EXPECT_EQ(shown, 1);
}

TEST(FailureResponderTest, LogsTheFirst256FailuresThenEvery64th) {
  testing::CapturedDiagnosticLog log;
  FailureResponder responder;
  for (int i = 1; i <= 321; ++i) {
    // A null output record is accepted, and the failure is still counted and logged.
    responder.Respond(nullptr, AdobeFailure::kQuiet, 0, std::to_string(i),
                      PersistentCondition::kRenderFailure);
  }
  const auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 258u);  // 1..256, 257 (previous count 256) and 321 (previous count 320)
  EXPECT_EQ(lines[255], "adobe render failure kind=5 response=5 host_error=0 message=256");
  EXPECT_EQ(lines[256], "adobe render failure kind=5 response=5 host_error=0 message=257");
  EXPECT_EQ(lines[257], "adobe render failure kind=5 response=5 host_error=0 message=321");
}

TEST(ReportErrorTest, CutsLongMessagesAndIgnoresEmptyOnes) {
  PF_OutData out{};
  ReportError(&out, "");
  EXPECT_EQ(out.out_flags, 0);
  ReportError(nullptr, "nowhere to go");
  // At 300 characters the text is longer than the 255 that are kept ahead of the terminator.
  const std::string long_message(300, 'x');
  ReportError(&out, long_message);
  EXPECT_EQ(std::string(out.return_msg), long_message.substr(0, 255));
  EXPECT_EQ(out.out_flags, PF_OutFlag_DISPLAY_ERROR_MESSAGE);
}

TEST(AdobeSampleGateTest, LimitsEachKeyAndHoldsAtMost32Keys) {
  AdobeSampleGate gate;
  EXPECT_TRUE(gate.Allow("upstream-probe", 1.0, false, 3));
  EXPECT_TRUE(gate.Allow("upstream-probe", 1.0, false, 3));
  EXPECT_TRUE(gate.Allow("upstream-probe", 1.0, false, 3));
  EXPECT_FALSE(gate.Allow("upstream-probe", 1.0, false, 3));
  EXPECT_TRUE(gate.Allow("upstream-probe", 1.0, true, 3));                  // direction is part of the key
  EXPECT_TRUE(gate.Allow("upstream-probe", 1.0000004, false, 3) == false);  // same six decimals
  // The two directions of the probe already hold two keys, so these 30 bring the gate to 32. The
  // refused 1.0000004 shares an existing key and takes no place.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(gate.Allow("key" + std::to_string(i), 1.0, false, 2));
  EXPECT_FALSE(gate.Allow("the-33rd", 1.0, false, 2));
  // The loop used one of the two calls allowed for key0, so one is left even though the gate is
  // full.
  EXPECT_TRUE(gate.Allow("key0", 1.0, false, 2));  // known keys keep counting to their limit
  EXPECT_FALSE(gate.Allow("key0", 1.0, false, 2));
}

}  // namespace
}  // namespace quorbelix::adobe
