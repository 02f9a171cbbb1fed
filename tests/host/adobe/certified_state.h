/*
 * Resolves the media to a locator, computes its identity and builds a receipt over that identity,
 * so a test can start from a source that is already approved.
 */
#pragma once
// A project state whose receipt certifies one media file, as a committed setup leaves it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/adobe/shared/project_state.h"
#include "rights/certification.h"
#include "rights/source_keys.h"

namespace quorbelix::testing {

inline adobe::ProjectState CertifiedStateFor(const std::filesystem::path& media) {
  std::string locator;
  std::string identity;
  // These checks are not fatal: if a step fails, the test is marked failed but a state is still
  // returned.
  EXPECT_EQ(rights::ResolveRegularFileLocator(media.native(), locator), rights::SourceLedgerStatus::kOk);
  EXPECT_EQ(rights::ComputeRegularFileIdentity(media.native(), locator, {}, identity),
            rights::SourceLedgerStatus::kOk);
  adobe::ProjectState state;
  EXPECT_EQ(rights::BuildCertificationReceipt(rights::ApprovalRequest{1, 1700000000, {identity, {}}},
                                              state.receipt),
            rights::ReceiptStatus::kOk);
  state.revision = 7;
  state.native_override = 1;
  return state;
}

}  // namespace quorbelix::testing
