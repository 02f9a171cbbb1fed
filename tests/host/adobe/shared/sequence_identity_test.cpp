// Sequence liveness, After Effects instance identities and minted UUIDs.

#include "host/adobe/shared/sequence_identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "host/adobe/shared/module_state.h"
#include "tests/support/captured_log.h"

namespace quorbelix::adobe {
namespace {

// Each Observe takes the next value of one counter shared by the keys, so keys 10 to 13 get stamps
// 1 to 4 and observing key 10 again gets 5.
TEST(SequenceLivenessTest, CountsDistinctEngineIdsAndStampsEveryObservation) {
  SequenceLiveness liveness;
  liveness.Observe(10, 7);
  liveness.Observe(11, 7);  // a second sequence of the same instance
  liveness.Observe(12, std::nullopt);
  liveness.Observe(13, 8);
  // Keys 10 and 11 share id 7 and key 12 has no id, so four live sequences yield only the distinct
  // ids 7 and 8.
  EXPECT_EQ(liveness.AppliedCount(), 2u);
  EXPECT_EQ(liveness.live().size(), 4u);
  EXPECT_EQ(liveness.SeenStamp(10), 1u);
  liveness.Observe(10, 9);  // re-setup replaces the id and takes a new stamp
  EXPECT_EQ(liveness.SeenStamp(10), 5u);
  // Key 11 still holds 7 after key 10 moves to 9, which leaves 9, 7 and 8.
  EXPECT_EQ(liveness.AppliedCount(), 3u);

  liveness.Remove(13);
  EXPECT_EQ(liveness.SeenStamp(13), std::nullopt);
  EXPECT_EQ(liveness.AppliedCount(), 2u);
  EXPECT_FALSE(liveness.uncertain());
}

TEST(SequenceLivenessTest, UnknownKeysMakeItUncertainUntilCleared) {
  struct Case {
    const char* name;
    void (*act)(SequenceLiveness&);
  };
  const Case cases[] = {
      {"observe key 0", [](SequenceLiveness& l) { l.Observe(0, 5); }},
      {"remove key 0", [](SequenceLiveness& l) { l.Remove(0); }},
      {"remove a key never set up", [](SequenceLiveness& l) { l.Remove(99); }},
      {"remove a key twice",
       [](SequenceLiveness& l) {
         // The first Remove finds the key and is ordinary; only the second one raises the
         // uncertainty.
         l.Observe(3, 1);
         l.Remove(3);
         l.Remove(3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceLiveness liveness;
    // A known key gives Clear an entry to drop and moves the counter on, so the stamp of 1 at the
    // end can only come from a restarted counter.
    liveness.Observe(1, 1);
    c.act(liveness);
    EXPECT_TRUE(liveness.uncertain());
    // Key 0 marks the state uncertain but must not become an entry.
    EXPECT_EQ(liveness.live().count(0), 0u);
    liveness.Clear();
    EXPECT_FALSE(liveness.uncertain());
    EXPECT_TRUE(liveness.live().empty());
    EXPECT_EQ(liveness.SeenStamp(1), std::nullopt);
    liveness.Observe(1, 1);
    EXPECT_EQ(liveness.SeenStamp(1), 1u);  // the counter restarted
  }
}

TEST(SequenceLivenessTest, LifecycleLineCountsActivityIdsOwnersAndUncertainty) {
  testing::CapturedDiagnosticLog log;
  {
    // The lock covers only the edits to the shared liveness and is released before the log call.
    std::lock_guard lock(Module().liveness_mutex);
    Liveness().Clear();
    Liveness().Observe(1, 5);
    Liveness().Observe(2, 5);
    Liveness().Observe(3, std::nullopt);
  }
  Module().sequence_activity.store(3);
  LogSequenceLifecycle("setup");
  {
    std::lock_guard lock(Module().liveness_mutex);
    // Key 9 was never observed, so ids and owners stay at 1 and 3 while uncertain turns true. The
    // instances figure falls to 2 because it comes from sequence_activity, stored separately
    // below.
    Liveness().Remove(9);
  }
  Module().sequence_activity.store(2);
  LogSequenceLifecycle("setdown");
  {
    std::lock_guard lock(Module().liveness_mutex);
    // The module state outlives this test, so its entries and the uncertain mark are cleared
    // again.
    Liveness().Clear();
  }
  Module().sequence_activity.store(0);
  EXPECT_THAT(log.Lines(),
              ::testing::ElementsAre("adobe sequence setup: instances=3 ids=1 owners=3 uncertain=false",
                                     "adobe sequence setdown: instances=2 ids=1 owners=3 uncertain=true"));
}

// The remaining 15 bytes are zero, so two values differ exactly when their first bytes do.
InstanceUuid Uuid(std::uint8_t first) {
  InstanceUuid uuid{};
  uuid[0] = first;
  return uuid;
}

TEST(InstanceUuidRegistryTest, HandsOutIdsFromTwoToTheFortyThatSurviveClear) {
  ae::InstanceUuidRegistry registry;
  EXPECT_EQ(registry.EngineId(Uuid(1)), std::int64_t{1099511627776});
  EXPECT_EQ(registry.EngineId(Uuid(2)), std::int64_t{1099511627777});
  EXPECT_EQ(registry.EngineId(Uuid(1)), std::int64_t{1099511627776});
  EXPECT_FALSE(registry.Observe(Uuid(1), 40, false));
  registry.Clear();
  // Clear forgets which UUID key 40 was bound to but keeps the engine ids already handed out.
  EXPECT_EQ(registry.UuidOf(40), std::nullopt);
  EXPECT_EQ(registry.EngineId(Uuid(1)), std::int64_t{1099511627776});
  // The counter survives too: UUID 3 gets the third id, 2^40 + 2. A restart would give it 2^40,
  // which UUID 1 still owns.
  EXPECT_EQ(registry.EngineId(Uuid(3)), std::int64_t{1099511627778});
}

TEST(InstanceUuidRegistryTest, AUuidLiveUnderAnotherKeyConflictsUnlessEitherIsRenderOnly) {
  struct Case {
    const char* name;
    bool first_render_only;
    bool second_render_only;
    bool conflict;
  };
  const Case cases[] = {
      {"duplicated layer", false, false, true},
      {"render-only re-setup", false, true, false},
      {"beside a render-only binding", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ae::InstanceUuidRegistry registry;
    ASSERT_FALSE(registry.Observe(Uuid(1), 10, c.first_render_only));
    EXPECT_EQ(registry.Observe(Uuid(1), 11, c.second_render_only), c.conflict);
    // A conflicting key is left unbound, while a render-only one is bound beside the first.
    EXPECT_EQ(registry.UuidOf(11).has_value(), !c.conflict);
  }
  ae::InstanceUuidRegistry registry;
  // Key 0 is ignored rather than bound; otherwise observing key 10 next would conflict with it.
  EXPECT_FALSE(registry.Observe(Uuid(1), 0, false));
  EXPECT_EQ(registry.UuidOf(0), std::nullopt);
  ASSERT_FALSE(registry.Observe(Uuid(1), 10, false));
  EXPECT_FALSE(registry.Observe(Uuid(1), 10, false));  // a key never conflicts with itself
  // Without the release, key 11 would conflict just as in the duplicated layer case.
  registry.Release(10);
  EXPECT_FALSE(registry.Observe(Uuid(1), 11, false));
}

TEST(MintInstanceUuidTest, MintsDistinctVersionFourUuids) {
  std::set<InstanceUuid> seen;
  for (int i = 0; i < 64; ++i) {
    const InstanceUuid uuid = ae::MintInstanceUuid();
    EXPECT_TRUE(ae::IsMintedUuid(uuid));
    // The high half of byte 6 holds version 4, and the top two bits of byte 8 hold the variant,
    // binary 10.
    EXPECT_EQ(uuid[6] & 0xF0, 0x40);
    EXPECT_EQ(uuid[8] & 0xC0, 0x80);
    seen.insert(uuid);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_FALSE(ae::IsMintedUuid(InstanceUuid{}));
}

TEST(MintInstanceUuidTest, PrintsLowercaseHex) {
  const InstanceUuid uuid{0x00, 0x1f, 0xa0, 0xff, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab};
  EXPECT_EQ(ae::ToHex(uuid), "001fa0ff1200000000000000000000ab");
  // The short form is the first four bytes, eight digits, with leading zeros kept.
  EXPECT_EQ(ae::ShortHex(uuid), "001fa0ff");
}

}  // namespace
}  // namespace quorbelix::adobe
