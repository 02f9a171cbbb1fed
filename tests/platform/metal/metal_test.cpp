/*
 * Runs a small compute kernel through the emulated Metal device and checks what callers see when
 * it works and when a fault is injected. A C++ function registered under the kernel's name does
 * the arithmetic, while the shader source supplies the declaration that the library binds to it.
 * Emulation has to be on before a device is requested, and the kernel registered before the source
 * is compiled, so the fixture does both ahead of the test body. From there control passes from
 * device to queue, library, pipeline, command buffer and encoder, and the work runs at commit.
 * Faults are set by scoped objects, so one block does not affect the next.
 */
#include "platform/metal/metal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace quorbelix::platform::metal {
namespace {

// out[i] = a[i] * factor + i, with the factor from the inline bytes at index 2.
void ScaleAddIndex(const KernelArguments& args, std::int64_t begin, std::int64_t end) {
  // The indices 0, 1 and 2 have to agree with the [[buffer(n)]] attributes in kProgram and with
  // the encoder calls in the tests.
  const float* a = args.Buffer<float>(0);
  float* out = args.Buffer<float>(1);
  const float factor = *args.Bytes<float>(2);
  // Touches just [begin, end), since a dispatch may be split into several ranges. i is the
  // position in the whole grid, so the added term does not restart at the beginning of a range.
  for (std::int64_t i = begin; i < end; ++i) out[i] = a[i] * factor + static_cast<float>(i);
}

// The name after "kernel void" is the link to ScaleAddIndex and must match the string given to
// RegisterKernel. The formula and buffer indices are written twice, here and in the C++ function,
// and have to be changed together.
constexpr const char* kProgram = R"(
#include <metal_stdlib>
kernel void test_scale_add(device const float* a [[buffer(0)]], device float* out [[buffer(1)]],
                           constant float& factor [[buffer(2)]], uint i [[thread_position_in_grid]]) {
  out[i] = a[i] * factor + float(i);
}
)";

// on_ is a member, so emulation is switched on before SetUp runs and stays on until the fixture is
// destroyed.
class MetalStandInTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterKernel("test_scale_add", ScaleAddIndex); }
  ScopedEmulatedMetal on_{true};
};

struct Pipeline {
  DevicePtr device;
  CommandQueuePtr queue;
  ComputePipelineStatePtr pipeline;
};

// Stops at the first step that gives null and returns what exists so far, so a caller has to check
// the member it needs. The function is handed to pipeline creation without a check of its own, and
// the missing-function case below expects a null pipeline from that path.
Pipeline Build() {
  Pipeline p;
  p.device = CreateSystemDefaultDevice();
  if (!p.device) return p;
  p.queue = p.device->NewCommandQueue();
  ErrorPtr error;
  CompileOptions options;
  // Fast math may reorder or approximate float operations, while the tests compare results for
  // exact equality.
  options.fast_math_enabled = false;
  LibraryPtr library = p.device->NewLibraryWithSource(kProgram, options, &error);
  if (!library) return p;
  p.pipeline = p.device->NewComputePipelineState(library->NewFunction("test_scale_add"), &error);
  return p;
}

TEST(MetalStandInSwitchTest, NoDeviceUnlessSwitchedOn) {
  // Switching off explicitly makes the first check independent of the state outside the test. The
  // second object overrides the first while both are alive, and they are undone in reverse order.
  ScopedEmulatedMetal off(false);
  EXPECT_EQ(CreateSystemDefaultDevice(), nullptr);
  ScopedEmulatedMetal on(true);
  DevicePtr device = CreateSystemDefaultDevice();
  ASSERT_NE(device, nullptr);
  EXPECT_TRUE(device->HasUnifiedMemory());
  EXPECT_EQ(device->RecommendedMaxWorkingSetSize(), kDefaultWorkingSetBytes);
}

TEST_F(MetalStandInTest, DispatchRunsAtCommitWithBytesCopiedWhenSet) {
  Pipeline p = Build();
  ASSERT_NE(p.pipeline, nullptr);
  constexpr int kCount = 40000;  // more than one stripe of the parallel loop
  // The baseline makes the later sums relative: the two buffers add 2 * 40000 * 4 = 320000 bytes
  // to whatever was allocated before.
  const std::uint64_t before = p.device->CurrentAllocatedSize();
  BufferPtr a = p.device->NewBuffer(kCount * sizeof(float), StorageMode::kShared);
  BufferPtr out = p.device->NewBuffer(kCount * sizeof(float), StorageMode::kShared);
  ASSERT_TRUE(a && out);
  EXPECT_EQ(p.device->CurrentAllocatedSize(), before + 2 * kCount * sizeof(float));
  for (int i = 0; i < kCount; ++i) static_cast<float*>(a->Contents())[i] = 1.0f;

  CommandBufferPtr command = p.queue->NewCommandBuffer();
  // Two dispatches in one buffer: the second reads the first one's output.
  float factor = 2.0f;
  // Pass 0 reads a and writes out; pass 1 swaps the two, so the final values land in a. This works
  // only if the dispatches of one command buffer run in the order they were encoded.
  for (int pass = 0; pass < 2; ++pass) {
    ComputeCommandEncoderPtr encoder = command->NewComputeCommandEncoder();
    ASSERT_NE(encoder, nullptr);
    encoder->SetComputePipelineState(p.pipeline);
    encoder->SetBuffer(pass == 0 ? a : out, 0, 0);
    encoder->SetBuffer(pass == 0 ? out : a, 0, 1);
    encoder->SetBytes(&factor, sizeof(factor), 2);
    factor = 3.0f;  // reaches only the second dispatch
    encoder->DispatchThreads(kCount, 256);
    encoder->EndEncoding();
  }
  // Taken before the commit and used again after it: the shared buffer keeps its address, and the
  // kernel writes straight into this memory.
  const float* result = static_cast<const float*>(a->Contents());
  EXPECT_EQ(result[kCount - 1], 1.0f) << "nothing runs before the commit";
  command->Commit();
  // Commit only hands the work over; the status and the results are read after this wait.
  command->WaitUntilCompleted();
  EXPECT_EQ(command->Status(), CommandBufferStatus::kCompleted);
  // For i = 16384 the first pass gives 2 + 16384 = 16386 and the second 16386 * 3 + 16384 = 65542.
  // All the sums here are whole numbers below 2^24, which a float holds exactly, so equality needs
  // no tolerance.
  for (int i : {0, 1, 16383, 16384, kCount - 1}) {
    const float first = 1.0f * 2.0f + static_cast<float>(i);
    EXPECT_EQ(result[i], first * 3.0f + static_cast<float>(i)) << i;
  }
  // The command buffer is still alive here, so the count returns to the baseline only if a
  // completed command no longer holds its buffers.
  a.reset();
  out.reset();
  EXPECT_EQ(p.device->CurrentAllocatedSize(), before);
}

TEST_F(MetalStandInTest, CompileBindsDeclaredKernelsOnly) {
  DevicePtr device = CreateSystemDefaultDevice();
  ASSERT_NE(device, nullptr);
  ErrorPtr error;
  LibraryPtr library = device->NewLibraryWithSource(kProgram, {}, &error);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(library->NewFunction("test_scale_add"), nullptr);
  // "test_scale" is a prefix of the declared name, so this shows that the lookup compares whole
  // names.
  EXPECT_EQ(library->NewFunction("test_scale"), nullptr);

  // The kernel is declared but has no registered C++ function. The whole library is refused, and
  // the error names the kernel.
  library = device->NewLibraryWithSource("kernel void nobody_wrote_this(device float* a) {}", {}, &error);
  EXPECT_EQ(library, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(error->localized_description.find("nobody_wrote_this"), std::string::npos);
  // A source that declares no kernel at all is refused too.
  EXPECT_EQ(device->NewLibraryWithSource("float helper(float x) { return x; }", {}, &error), nullptr);
}

// Each injected fault shows at the operation the platform would fail.
TEST_F(MetalStandInTest, InjectedFaults) {
  {
    // Designated initialisers leave the other faults at their defaults, so a block tests just what
    // it names.
    ScopedMetalFaults f({.no_default_device = true});
    EXPECT_EQ(CreateSystemDefaultDevice(), nullptr);
  }
  {
    ScopedMetalFaults f({.no_unified_memory = true});
    EXPECT_FALSE(CreateSystemDefaultDevice()->HasUnifiedMemory());
  }
  {
    ScopedMetalFaults f({.no_command_queue = true});
    EXPECT_EQ(CreateSystemDefaultDevice()->NewCommandQueue(), nullptr);
  }
  {
    ScopedMetalFaults f({.compile_failure = "line 3: syntax"});
    ErrorPtr error;
    EXPECT_EQ(CreateSystemDefaultDevice()->NewLibraryWithSource(kProgram, {}, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->localized_description, "line 3: syntax");
  }
  {
    ScopedMetalFaults f({.compile_failure = ""});
    // Starts with an error object in place, so the null check afterwards proves that the call
    // cleared it and did not merely leave it untouched.
    ErrorPtr error = std::make_shared<const Error>();
    EXPECT_EQ(CreateSystemDefaultDevice()->NewLibraryWithSource(kProgram, {}, &error), nullptr);
    EXPECT_EQ(error, nullptr) << "an empty description stands for a failure without an error object";
  }
  {
    ScopedMetalFaults f({.missing_function = "test_scale_add"});
    EXPECT_EQ(Build().pipeline, nullptr);
  }
  {
    ScopedMetalFaults f({.pipeline_failure = "no registers"});
    Pipeline p = Build();
    EXPECT_EQ(p.pipeline, nullptr);
  }
  {
    // The number counts allocations from one and fires once: the first buffer succeeds, the second
    // fails and the third succeeds again.
    ScopedMetalFaults f({.failing_buffer_allocation = 2});
    DevicePtr device = CreateSystemDefaultDevice();
    EXPECT_NE(device->NewBuffer(16, StorageMode::kShared), nullptr);
    EXPECT_EQ(device->NewBuffer(16, StorageMode::kShared), nullptr);
    EXPECT_NE(device->NewBuffer(16, StorageMode::kShared), nullptr);
  }
  {
    ScopedMetalFaults f({.max_buffer_length = 8});
    DevicePtr device = CreateSystemDefaultDevice();
    EXPECT_EQ(device->MaxBufferLength(), 8u);
    EXPECT_EQ(device->NewBuffer(16, StorageMode::kShared), nullptr);
  }
  {
    ScopedMetalFaults f({.no_command_buffer = true});
    // The fault must not reach back to the queue, which is still created and used here.
    EXPECT_EQ(Build().queue->NewCommandBuffer(), nullptr);
  }
  {
    ScopedMetalFaults f({.no_encoder = true});
    EXPECT_EQ(Build().queue->NewCommandBuffer()->NewComputeCommandEncoder(), nullptr);
  }
  {
    ScopedMetalFaults f({.working_set_bytes = 1000, .foreign_allocated_bytes = 600});
    DevicePtr device = CreateSystemDefaultDevice();
    EXPECT_EQ(device->RecommendedMaxWorkingSetSize(), 1000u);
    // A lower bound is used because the device's own allocations may add to the 600 foreign bytes.
    EXPECT_GE(device->CurrentAllocatedSize(), 600u);
  }
}

TEST_F(MetalStandInTest, ExecuteFailureAndPoisonedOutput) {
  Pipeline p = Build();
  ASSERT_NE(p.pipeline, nullptr);
  BufferPtr a = p.device->NewBuffer(4 * sizeof(float), StorageMode::kShared);
  BufferPtr out = p.device->NewBuffer(4 * sizeof(float), StorageMode::kShared);
  const float factor = 1.0f;
  // Encodes a new command buffer at each call, since a command buffer can be committed once.
  // Nothing fills a or out beforehand, so the expected values below rely on new buffers being
  // zeroed.
  auto run = [&] {
    CommandBufferPtr command = p.queue->NewCommandBuffer();
    ComputeCommandEncoderPtr encoder = command->NewComputeCommandEncoder();
    encoder->SetComputePipelineState(p.pipeline);
    encoder->SetBuffer(a, 0, 0);
    encoder->SetBuffer(out, 0, 1);
    encoder->SetBytes(&factor, sizeof(factor), 2);
    encoder->DispatchThreads(4, 4);
    encoder->EndEncoding();
    command->Commit();
    command->WaitUntilCompleted();
    return command;
  };
  {
    ScopedMetalFaults f({.execute_failure = "GPU hang"});
    CommandBufferPtr command = run();
    EXPECT_EQ(command->Status(), CommandBufferStatus::kError);
    ASSERT_NE(command->Error(), nullptr);
    EXPECT_EQ(command->Error()->localized_description, "GPU hang");
    // A successful run would have written 0 * 1 + 3 = 3 here. The zero shows that the failed one
    // left the output alone.
    EXPECT_EQ(static_cast<float*>(out->Contents())[3], 0.0f);
  }
  {
    // Index 1 is the output buffer. Its first element becomes NaN although the command reports
    // completion, so the status alone does not reveal it; element 3 still has its computed value.
    ScopedMetalFaults f({.poison_buffer_index = 1});
    EXPECT_EQ(run()->Status(), CommandBufferStatus::kCompleted);
    EXPECT_TRUE(std::isnan(static_cast<float*>(out->Contents())[0]));
    EXPECT_EQ(static_cast<float*>(out->Contents())[3], 3.0f);
  }
}

}  // namespace
}  // namespace quorbelix::platform::metal
