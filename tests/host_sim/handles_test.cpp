/*
 * Checks the simulated host's handle table: one test takes handles through their regular life and
 * expects no violations, the other misuses one and expects each mistake to be recorded.
 */
#include "host_sim/handles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace quorbelix::host_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HandleTableTest, LocksSizesResizesAndDisposes) {
  HandleTable handles;
  PF_Handle handle = handles.New(3);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handles.Size(handle), 3u);
  auto* bytes = static_cast<unsigned char*>(handles.Lock(handle));
  // The handle points to a master pointer, and locking returns the block that it refers to.
  ASSERT_EQ(bytes, *handle);
  std::memcpy(bytes, "abc", 3);
  EXPECT_EQ(handles.LockCount(handle), 1);
  handles.Unlock(handle);

  EXPECT_EQ(handles.Resize(5, &handle), PF_Err_NONE);
  EXPECT_EQ(handles.Size(handle), 5u);
  // The block is reached through the handle again, because resizing may move it; the three bytes
  // written before must survive the growth to five.
  EXPECT_EQ(std::memcmp(*handle, "abc", 3), 0);

  PF_Handle empty = handles.New(0);
  ASSERT_NE(empty, nullptr);
  EXPECT_NE(*empty, nullptr);  // a master pointer even for zero bytes
  EXPECT_EQ(handles.Live().size(), 2u);
  handles.Dispose(handle);
  handles.Dispose(empty);
  EXPECT_THAT(handles.Live(), IsEmpty());
  EXPECT_THAT(handles.Violations(), IsEmpty());
}

TEST(HandleTableTest, RecordsMisuseAndInjectedAllocationFailures) {
  HandleTable handles;
  handles.FailNextAllocations(1);
  EXPECT_EQ(handles.New(8), nullptr);
  PF_Handle handle = handles.New(8);
  ASSERT_NE(handle, nullptr);
  handles.Unlock(handle);
  handles.Lock(handle);
  handles.Dispose(handle);  // still locked
  handles.Dispose(handle);  // already gone
  EXPECT_EQ(handles.Lock(handle), nullptr);
  // Misuse is recorded in call order and does not stop the test. The injected allocation failure
  // adds no entry of its own.
  EXPECT_THAT(
      handles.Violations(),
      ElementsAre("unlock of a handle that is not locked", "dispose of a locked handle",
                  "dispose of an unknown or disposed handle", "lock of an unknown or disposed handle"));
}

}  // namespace
}  // namespace quorbelix::host_sim
