#pragma once
// The steps the flow and motion-blur devices share on Metal: opening the unified-memory device
// with a command queue, compiling a kernel program with fast math off, building a kernel's
// pipeline, and the text of a failed step: the device's prefix, the stage word, ": " and the
// platform error's localised description ("unavailable" without one). Failures throw
// std::runtime_error with those texts.

#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/metal/metal.h"

namespace quorbelix {

inline std::string MetalErrorText(const char* prefix, const char* stage,
                                  const platform::metal::ErrorPtr& error) {
  std::string text = std::string(prefix) + stage + ": ";
  text += error && !error->localized_description.empty() ? error->localized_description : "unavailable";
  return text;
}

struct MetalQueue {
  platform::metal::DevicePtr device;
  platform::metal::CommandQueuePtr queue;
};

// The system default device (index 0 only, else invalid_index_text) with unified memory (else
// "Unified Metal GPU unavailable") and a command queue (else queue_text).
inline MetalQueue OpenUnifiedMetalDevice(int device_index, const char* invalid_index_text,
                                         const char* queue_text) {
  if (device_index != 0) throw std::runtime_error(invalid_index_text);
  MetalQueue metal;
  metal.device = platform::metal::CreateSystemDefaultDevice();
  if (!metal.device || !metal.device->HasUnifiedMemory())
    throw std::runtime_error("Unified Metal GPU unavailable");
  metal.queue = metal.device->NewCommandQueue();
  if (!metal.queue) throw std::runtime_error(queue_text);
  return metal;
}

// The program compiled with fast math off; a failure gives prefix + "compile: …".
inline platform::metal::LibraryPtr CompileMetalProgram(const platform::metal::DevicePtr& device,
                                                       std::string_view program, const char* prefix) {
  platform::metal::CompileOptions options;
  options.fast_math_enabled = false;
  platform::metal::ErrorPtr error;
  platform::metal::LibraryPtr library = device->NewLibraryWithSource(program, options, &error);
  if (!library) throw std::runtime_error(MetalErrorText(prefix, "compile", error));
  return library;
}

// The pipeline of the named kernel: missing_text when the program lacks it, prefix +
// "pipeline: …" when the pipeline cannot be built.
inline platform::metal::ComputePipelineStatePtr MetalPipeline(const MetalQueue& metal,
                                                              const platform::metal::LibraryPtr& library,
                                                              const char* name, const char* missing_text,
                                                              const char* prefix) {
  platform::metal::FunctionPtr function = library->NewFunction(name);
  if (!function) throw std::runtime_error(missing_text);
  platform::metal::ErrorPtr error;
  platform::metal::ComputePipelineStatePtr pipeline = metal.device->NewComputePipelineState(function, &error);
  if (!pipeline) throw std::runtime_error(MetalErrorText(prefix, "pipeline", error));
  return pipeline;
}

}  // namespace quorbelix
