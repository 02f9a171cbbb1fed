// The simulated After Effects project: what its suites answer, and the accounting of memory
// handles and colour profiles that the host-query tests rely on to catch leaks.

#include "host_sim/ae_project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "host_sim/simulated_host.h"

namespace quorbelix::host_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Answers every command with success and does nothing, because these tests call the project's
// suites directly and need a plug-in only to create the host.
PF_Err IdleMain(PF_Cmd, PF_InData*, PF_OutData*, PF_ParamDef*[], PF_LayerDef*, void*) { return PF_Err_NONE; }

// Builds a fresh host for each test, so its audit starts without entries from another one. The
// project is a single chain: the effect sits on layer 3, which belongs to composition 1 and takes
// its picture from footage item 2 with two files. Queries follow that chain from effect to layer,
// item and footage.
class AeProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SimulatedHost::Create(PluginModule::InProcess(nullptr, IdleMain), {}, host_).ok());
    AeItem comp;
    comp.id = 1;
    comp.type = AEGP_ItemType_COMP;
    project().AddItem(comp);
    AeItem footage;
    footage.id = 2;
    // The first name holds a character that takes two bytes in UTF-8 but one unit in UTF-16, so a
    // byte-by-byte widening would give a wrong path.
    footage.files = {"/a/\xC3\xA9.png", "/a/b.png"};
    footage.signature = 0x46696c65;
    project().AddItem(footage);
    AeLayer layer;
    layer.id = 3;
    layer.comp_item_id = 1;
    layer.source_item_id = 2;
    project().AddLayer(layer);
    project().AttachEffect(effect_ref(), 3);
  }

  AeProject& project() { return host_->ae_project(); }
  // The address of a fixture member serves as the effect's identity: it is unique and stays the
  // same for the whole test, so lookups match what AttachEffect was given.
  PF_ProgPtr effect_ref() { return reinterpret_cast<PF_ProgPtr>(&effect_); }
  // Returns null when the broker does not offer the suite, which the removal check relies on.
  // Releasing at once keeps the acquisitions balanced, so tests have nothing to give back.
  template <typename Suite>
  const Suite* Acquire(const char* name, A_long version) {
    const void* table = nullptr;
    if (host_->broker().Acquire(name, version, &table) != kSPNoError) return nullptr;
    host_->broker().Release(name, version);  // the tables outlive the acquisition
    return static_cast<const Suite*>(table);
  }
  // Consumes the handle: the bytes are copied out while it is locked, then it is unlocked and
  // freed, and the caller must not use it again. Unlocking has to come before freeing, because
  // freeing a locked handle is reported by the audit.
  std::vector<std::uint8_t> Bytes(AEGP_MemHandle handle) {
    const AEGP_MemorySuite1& memory = project().memory_suite();
    A_HandleSize size = 0;
    void* pointer = nullptr;
    EXPECT_EQ(memory.AEGP_GetMemHandleSize(handle, &size), PF_Err_NONE);
    EXPECT_EQ(memory.AEGP_LockMemHandle(handle, &pointer), PF_Err_NONE);
    std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(pointer),
                                    static_cast<const std::uint8_t*>(pointer) + size);
    EXPECT_EQ(memory.AEGP_UnlockMemHandle(handle), PF_Err_NONE);
    EXPECT_EQ(memory.AEGP_FreeMemHandle(handle), PF_Err_NONE);
    return bytes;
  }

  std::unique_ptr<SimulatedHost> host_;
  int effect_ = 0;
};

TEST_F(AeProjectTest, AnswersFromTheProjectAndFailsOnRequest) {
  const auto* pf = Acquire<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  const auto* layers = Acquire<AEGP_LayerSuite15>(kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  const auto* footage = Acquire<AEGP_FootageSuite11>(kAEGPFootageSuite, kAEGPFootageSuiteVersion11);
  ASSERT_TRUE(pf && layers && footage);
  AEGP_LayerH layer = nullptr;
  ASSERT_EQ(pf->AEGP_GetEffectLayer(effect_ref(), &layer), PF_Err_NONE);
  // The address of host_ was never attached to a layer, so it stands for an effect the project
  // does not know.
  AEGP_LayerH none = nullptr;
  EXPECT_NE(pf->AEGP_GetEffectLayer(reinterpret_cast<PF_ProgPtr>(&host_), &none), PF_Err_NONE);
  AEGP_ItemH item = nullptr;
  ASSERT_EQ(layers->AEGP_GetLayerSourceItem(layer, &item), PF_Err_NONE);
  AEGP_FootageH main = nullptr;
  ASSERT_EQ(footage->AEGP_GetMainFootageFromItem(item, &main), PF_Err_NONE);

  // Paths are zero-terminated UTF-16 little-endian.
  AEGP_MemHandle path = nullptr;
  ASSERT_EQ(footage->AEGP_GetFootagePath(main, 0, 0, &path), PF_Err_NONE);
  // Eight characters and the terminator make nine units, or 18 bytes. The accented letter is
  // U+00E9, stored as 0xE9 followed by 0.
  EXPECT_THAT(Bytes(path),
              ElementsAre('/', 0, 'a', 0, '/', 0, 0xE9, 0, '.', 0, 'p', 0, 'n', 0, 'g', 0, 0, 0));
  EXPECT_NE(footage->AEGP_GetFootagePath(main, 2, 0, &path), PF_Err_NONE);  // past the last file

  // Fails with answer 9 after 0 successful calls, and does so once, so the first call below gets 9
  // and the same call repeated succeeds.
  host_->broker().FailFunction("AEGP_GetFootagePath", 9, 0, 1);
  EXPECT_EQ(footage->AEGP_GetFootagePath(main, 1, 0, &path), 9);
  ASSERT_EQ(footage->AEGP_GetFootagePath(main, 1, 0, &path), PF_Err_NONE);
  // The second path also has eight characters and a terminator, hence 18 bytes. Reading it through
  // Bytes frees the handle, which the empty audit at the end needs.
  EXPECT_EQ(Bytes(path).size(), 18u);

  host_->broker().RemoveSuite(kAEGPFootageSuite, kAEGPFootageSuiteVersion11);
  EXPECT_EQ(Acquire<AEGP_FootageSuite11>(kAEGPFootageSuite, kAEGPFootageSuiteVersion11), nullptr);
  EXPECT_THAT(host_->Audit(), IsEmpty());
}

TEST_F(AeProjectTest, AuditListsHandlesAndProfilesLeftBehind) {
  const AEGP_MemorySuite1& memory = project().memory_suite();
  const auto* colour = Acquire<PFColorSettingsSuite7>(kPFColorSettingsSuite, kPFColorSettingsSuiteVersion7);
  ASSERT_NE(colour, nullptr);
  const auto* pf = Acquire<AEGP_PFInterfaceSuite1>(kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1);
  const auto* layers = Acquire<AEGP_LayerSuite15>(kAEGPLayerSuite, kAEGPLayerSuiteVersion15);
  AEGP_LayerH layer = nullptr;
  AEGP_CompH comp = nullptr;
  ASSERT_EQ(pf->AEGP_GetEffectLayer(effect_ref(), &layer), PF_Err_NONE);
  ASSERT_EQ(layers->AEGP_GetLayerParentComp(layer, &comp), PF_Err_NONE);

  // The three handles end differently: one is simply kept, one is kept locked, and one is freed
  // while still locked.
  AEGP_MemHandle leaked = project().NewMemHandle({1});
  AEGP_MemHandle locked = project().NewMemHandle({2});
  AEGP_MemHandle freed_locked = project().NewMemHandle({3});
  void* pointer = nullptr;
  memory.AEGP_LockMemHandle(locked, &pointer);
  memory.AEGP_LockMemHandle(freed_locked, &pointer);
  memory.AEGP_FreeMemHandle(freed_locked);
  EXPECT_NE(memory.AEGP_FreeMemHandle(freed_locked), PF_Err_NONE);  // freed twice
  AEGP_ColorProfileP profile = nullptr;
  ASSERT_EQ(colour->AEGP_GetNewWorkingSpaceColorProfile(7001, comp, &profile), PF_Err_NONE);
  // Freeing a locked handle is recorded as misuse but still releases it, so of the three handles
  // two remain live.
  EXPECT_EQ(project().LiveMemHandles(), 2);
  EXPECT_EQ(project().LiveColourProfiles(), 1);
  // The two live handles give one entry each: the locked one is listed as left locked and not also
  // as never freed. The matcher ignores order, so only the set of entries counts.
  EXPECT_THAT(host_->Audit(),
              UnorderedElementsAre("AEGP_FreeMemHandle of a locked memory handle",
                                   "AEGP_FreeMemHandle of an unknown or freed memory handle",
                                   "aegp memory handle never freed", "aegp memory handle left locked",
                                   "1 colour profile(s) never disposed"));

  // Handing everything back removes the entries about live objects, while recorded misuse stays.
  // The audit below thus keeps both bad frees and gains the second disposal of the profile.
  memory.AEGP_UnlockMemHandle(locked);
  memory.AEGP_FreeMemHandle(locked);
  memory.AEGP_FreeMemHandle(leaked);
  EXPECT_EQ(colour->AEGP_DisposeColorProfile(profile), PF_Err_NONE);
  EXPECT_NE(colour->AEGP_DisposeColorProfile(profile), PF_Err_NONE);
  EXPECT_EQ(project().LiveMemHandles(), 0);
  EXPECT_EQ(project().LiveColourProfiles(), 0);
  EXPECT_THAT(host_->Audit(),
              UnorderedElementsAre("AEGP_FreeMemHandle of a locked memory handle",
                                   "AEGP_FreeMemHandle of an unknown or freed memory handle",
                                   "AEGP_DisposeColorProfile of an unknown or disposed profile"));
}

}  // namespace
}  // namespace quorbelix::host_sim
