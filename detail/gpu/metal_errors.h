#pragma once
// The text of a failed Metal step, shared by the flow and motion-blur devices: the device's prefix,
// the stage word, ": " and the platform error's localised description ("unavailable" without one).

#include <string>

#include "platform/metal/metal.h"

namespace quorbelix {

inline std::string MetalErrorText(const char* prefix, const char* stage,
                                  const platform::metal::ErrorPtr& error) {
  std::string text = std::string(prefix) + stage + ": ";
  text += error && !error->localized_description.empty() ? error->localized_description : "unavailable";
  return text;
}

}  // namespace quorbelix
