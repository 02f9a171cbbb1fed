#include "host_sim/terminal_window_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "core/platform.h"
#include "host/adobe/ui/setup_window.h"
#include "rights/certification_statement.h"
#include "rights/certification_window.h"
#include "rights/rights_hash_manager.h"
#include "tests/rights/read_gate.h"
#include "tests/rights/rights_test_files.h"
#include "tests/rights/rights_worker_drain.h"
#include "tests/support/scripted_window_driver.h"
#include "tests/support/test_support.h"

namespace quorbelix::host_sim {
namespace {

using quorbelix::testing::ScopedInteractiveApplication;

int Ask(const std::string& input, std::string* printed = nullptr) {
  std::istringstream in(input);
  std::ostringstream out;
  TerminalWindowDriver driver(in, out, [](std::chrono::milliseconds) {});
  ScopedInteractiveApplication app(driver);
  const int answer = rights::ShowRightsCertificationDialog(
      rights::kCertificationStatementTitle, rights::kCertificationStatementFirstLine,
      rights::kCertificationStatementParagraph, rights::kCertificationStatementQuestion, nullptr);
  if (printed != nullptr) *printed = out.str();
  return answer;
}

TEST(TerminalWindowDriver, CertifiesOnAnExplicitYesOnly) {
  struct Case {
    const char* input;
    int answer;
  };
  const std::vector<Case> cases = {
      {"yes\n", 1}, {"  yes \r\n", 1}, {"yes", 1}, {"y\n", 0},          {"Yes\n", 0},   {"YES\n", 0},
      {"no\n", 0},  {"\n", 0},         {"", 0},    {"yes please\n", 0}, {"\nyes\n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.input), c.answer) << '"' << c.input << '"';
}

// The printed dialog holds, from the top: the title, the statement behind bars, the unticked
// checkbox, then the prompt row with Yes (Return, unavailable until ticked) and No (Escape).
TEST(TerminalWindowDriver, PrintsTheDialogFromItsDescription) {
  std::string printed;
  Ask("", &printed);
  std::size_t at = 0;
  for (const std::string& piece : {std::string(rights::kCertificationStatementTitle),
                                   "  | " + std::string(rights::kCertificationStatementFirstLine) +
                                       "\n  | \n  | " + std::string(rights::kCertificationStatementParagraph),
                                   std::string("  [ ] I have read and certify the statement above.\n"),
                                   "  " + std::string(rights::kCertificationStatementQuestion) +
                                       "   [ Yes ] (Return) (unavailable)   [ No ] (Escape)\n"}) {
    const auto found = printed.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << printed;
    at = found + piece.size();
  }
}

TEST(TerminalWindowDriver, SetupPanelPrintsStatusesAndCertifiesThroughTheDialog) {
  quorbelix::testing::ScratchDirectory scratch;
  quorbelix::testing::ScopedEnvironment data_home("XDG_DATA_HOME", scratch.path().c_str());
  ASSERT_TRUE(rights::RightsHashManager::Instance().Initialize(UserRightsLedgerFile().native()));
  for (const char* input : {"no\n", "yes\n"}) {
    // A source of its own each round, so that the worker has to read it (no remembered identity).
    const auto media = scratch.path() / (std::string(input[0] == 'y' ? "yes" : "no") + ".mov");
    rights::testing::WriteFile(media, rights::testing::PatternBytes(3000, input[0] == 'y' ? 78 : 77));
    std::istringstream in(input);
    std::ostringstream out;
    int waits = 0;
    // The worker is held inside its read until the first poll interval passes, so the panel's
    // first poll always finds no answer; the interval then lets the worker answer what the panel
    // asked, so the panel's next poll finds the answer however long the worker took.
    rights::testing::ReadGate gate;
    TerminalWindowDriver driver(in, out, [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(100));
      ++waits;
      gate.Release();
      EXPECT_TRUE(rights::testing::DrainRightsWorker());
    });
    ScopedInteractiveApplication app(driver);
    adobe::ProjectState state;
    ASSERT_TRUE(adobe::ShowSetupDialog(state, {media, nullptr}, false, ""));
    const std::string printed = out.str();
    EXPECT_EQ(waits, 1);  // the panel asked once and found its answer after one interval
    EXPECT_EQ(printed.rfind(std::string(adobe::kSetupWindowTitle) + "\n", 0), 0u) << printed;
    // The panel as described, top to bottom, then each new status.
    std::size_t at = 0;
    for (std::string_view piece :
         {"  == Rights certification ==\n", "  Checking source content\xE2\x80\xA6\n",
          "  [ Review rights notice\xE2\x80\xA6 ] (unavailable)\n", "  == Generated detail model pack ==\n",
          "  [  ]   [ Browse\xE2\x80\xA6 ]\n", "  [ Close ] (Return)\n"}) {
      const auto found = printed.find(piece, at);
      ASSERT_NE(found, std::string::npos) << piece << "\nin\n" << printed;
      at = found + piece.size();
    }
    EXPECT_NE(printed.find("Status: Certification is required."), std::string::npos) << printed;
    EXPECT_EQ(driver.certified(), std::string(input) == "yes\n");
    if (std::string(input) == "yes\n") {
      EXPECT_FALSE(state.receipt.empty());
      EXPECT_NE(printed.find("Status: Certified for this source."), std::string::npos) << printed;
    } else {
      EXPECT_TRUE(state.receipt.empty());
      EXPECT_FALSE(state.declined_locator.empty());
      EXPECT_NE(printed.find("Status: Not certified"), std::string::npos) << printed;
    }
  }
  rights::RightsHashManager::Instance().Shutdown();
}

}  // namespace
}  // namespace quorbelix::host_sim
