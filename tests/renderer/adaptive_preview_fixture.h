/*
 * Supplies the inputs and callbacks of the adaptive-preview code and records what that code does
 * with them. Select builds Inputs, which takes its callbacks from Services. Those callbacks read
 * the fixture's current decoders and note tiers asked, leases taken and warnings posted. Tests
 * steer a run by changing the decoder or state members before the call, then read the counters,
 * the log or the saved profiles.
 */
#pragma once
// A loaded-looking native state with scripted decoders, a repository in a scratch folder and
// fixed platform facts, for the adaptive-preview suites of the renderer.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inference/cache/adaptive_preview_repository.h"
#include "inference/cache/preview_profile_file.h"
#include "platform/system_facts.h"
#include "renderer/adaptive_preview_choice.h"
#include "tests/support/captured_log.h"
#include "tests/support/test_support.h"

namespace quorbelix::native::testing {

using inference::LivePortraitDecoderDescriptor;
using inference::LivePortraitDecodeTier;

// Values are passed on by position, so the parameter order has to stay in step with the
// descriptor's fields.
inline LivePortraitDecoderDescriptor Descriptor(LivePortraitDecodeTier tier, std::int32_t backend,
                                                std::int32_t native, std::int32_t published,
                                                std::uint64_t graph, std::uint64_t runtime,
                                                std::int32_t precision, std::int32_t abi) {
  return {tier, backend, native, published, graph, runtime, precision, abi};
}

// The ONNX full decoder and the MLX preview and economy decoders.
inline LivePortraitDecoderDescriptor FullDecoder() {
  return Descriptor(LivePortraitDecodeTier::kFull, 0, 512, 512, 0x11, 0x21, 0, 1);
}
inline LivePortraitDecoderDescriptor PreviewDecoder() {
  return Descriptor(LivePortraitDecodeTier::kPreview, 1, 256, 256, 0x12, 0x22, 2, 9);
}
// Shares runtime 0x22 with the preview decoder but has its own graph, which keeps the two distinct
// for the selection.
inline LivePortraitDecoderDescriptor EconomyDecoder() {
  return Descriptor(LivePortraitDecodeTier::kEconomy, 1, 128, 256, 0x13, 0x22, 2, 3);
}

inline platform::PlatformOverrides FixedFacts() {
  platform::PlatformOverrides o;
  // This is 16 GiB, or 17179869184 bytes. The 64-bit type is needed because the shift would
  // overflow a 32-bit integer.
  o.physical_memory_bytes = std::uint64_t{16} << 30;
  o.processor_brand = std::optional<std::string>("Brand/Chip");
  o.machine_model = std::optional<std::string>("Model 1");
  o.os_version = std::optional<std::string>("15.1");
  return o;
}

class AdaptiveFixture : public ::testing::Test {
 protected:
  AdaptiveFixture() {
    state_.Lock()->manifest_fingerprint = 0xabc;
    // Marks the state as loaded so that a selection asks for decoders without the runtime lease. A
    // test clears it to see the lease taken.
    state_.loaded = true;
  }

  // The callbacks capture this, so the returned services must not outlive the fixture.
  // release_dense_flow is left unset, and a test that wants to observe it assigns its own.
  AdaptiveAttemptServices Services() {
    AdaptiveAttemptServices s;
    s.repository = repository_;
    // Members are read when the callback runs, not when it is built, so a decoder replaced by a
    // test takes effect at the next query.
    s.preferred_decoder = [this](LivePortraitDecodeTier tier) {
      asked_.push_back(tier);
      switch (tier) {
        case LivePortraitDecodeTier::kFull: return full_;
        case LivePortraitDecodeTier::kPreview: return preview_;
        case LivePortraitDecodeTier::kEconomy: return economy_;
      }
      return full_;
    };
    // Runs the body at once on the calling thread, so its results are ready when the callback
    // returns.
    s.with_runtime_lease = [this](const std::function<void()>& body) {
      ++leases_;
      body();
    };
    s.post_backend_warning = [this](const std::string& text) { warnings_.push_back(text); };
    return s;
  }

  AdaptiveDecoderInputs Inputs(AdaptivePreviewBlock& block, std::int32_t policy = 0,
                               std::int32_t manual = 0) {
    return AdaptiveDecoderInputs{state_, context_, policy, manual, false, block, {}, {}, Services()};
  }

  // Always enables the moving tiers. Without an outputs argument the results go to a local that is
  // dropped, while changes to the block stay visible to the caller.
  LivePortraitDecoderDescriptor Select(AdaptivePreviewBlock& block, std::uint64_t generation,
                                       std::int32_t policy = 0, std::int32_t manual = 0,
                                       AdaptiveDecoderOutputs* outputs = nullptr) {
    AdaptiveDecoderOutputs local;
    return SelectAdaptiveDecoder(Inputs(block, policy, manual), outputs ? *outputs : local, generation, true);
  }

  inference::PreviewProfileDatabase SavedProfiles() {
    // The flush has to come before the load, since the database is read back from the file and not
    // from the repository's memory.
    EXPECT_TRUE(repository_->Flush().ok());
    inference::PreviewProfileDatabase db;
    EXPECT_TRUE(inference::LoadPreviewProfileDatabaseFile(path_, db).ok());
    return db;
  }

  std::vector<std::string> LinesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      // Matches the text anywhere in the line, not just at its start, which is why tests can
      // search for fragments such as decision=sample- or event=drop.
      if (line.find(prefix) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // Declaration order matters from here on. The platform overrides are set up first and removed
  // last, path_ needs scratch_, and repository_ needs path_. The log capture comes last, so it
  // begins after the other members are built.
  platform::ScopedPlatformOverrides facts_{FixedFacts()};
  quorbelix::testing::ScratchDirectory scratch_;
  std::filesystem::path path_ = scratch_.path() / "profiles.json";
  std::shared_ptr<inference::AdaptivePreviewRepository> repository_ =
      std::make_shared<inference::AdaptivePreviewRepository>(
          path_, inference::AdaptivePreviewRepository::SaveFunction{}, std::chrono::milliseconds(0));
  runtime::NativeState state_{inference::ProviderConfiguration{}, "/nonexistent-models", {}};
  inference::MlxOperatingContextSnapshot context_;
  AdaptivePreviewBlock block_;
  LivePortraitDecoderDescriptor full_ = FullDecoder();
  LivePortraitDecoderDescriptor preview_ = PreviewDecoder();
  LivePortraitDecoderDescriptor economy_ = EconomyDecoder();
  std::vector<LivePortraitDecodeTier> asked_;
  int leases_ = 0;
  std::vector<std::string> warnings_;
  quorbelix::testing::CapturedDiagnosticLog log_;
};

}  // namespace quorbelix::native::testing
