// Fuzzes the preview profile parser: whatever it accepts must serialise, parse back equal and
// serialise to the same text again. The first input byte chooses how much of a valid document
// comes before the rest of the input, so mutations reach the nested fields without a corpus.

#include <cstddef>
#include <cstdint>
#include <string>

#include "inference/cache/preview_profile_file.h"

namespace {

const std::string& ValidDocument() {
  using namespace quorbelix::inference;
  static const std::string text = [] {
    PreviewProfileDatabase db;
    for (int p = 0; p < 2; ++p) {
      PreviewProfileRecord r;
      r.identity = {"adaptive-v1",
                    "build",
                    "linux-x86_64",
                    "cpu",
                    "up-to-16-gib",
                    "operating-unknown",
                    "CoreML-mlx",
                    "",
                    std::string(64, 'a'),
                    p,
                    "device",
                    "",
                    "up-to-16-gib",
                    "mlx-set-1",
                    "model-set-2",
                    "mlx-native256-public256-graph-3",
                    "fp16",
                    "256x256->256x256",
                    "abi-9",
                    static_cast<PreviewTier>(p + 1)};
      r.samples = {{12.5, -1.0}, {0.1, 0.75}};
      r.accepted_sample_count = 7;
      r.promotion_not_before_accepted_sample_count = 15;
      r.cache_hits = 3;
      r.use_sequence = static_cast<std::uint64_t>(p) + 1;
      db.profiles.push_back(r);
    }
    db.next_use_sequence = 3;
    return SerializePreviewProfileDatabase(db);
  }();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorbelix::inference;
  if (size == 0) return 0;
  const std::string& valid = ValidDocument();
  std::string input = valid.substr(0, valid.size() * data[0] / 255);
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);
  PreviewProfileDatabase parsed;
  std::string error;
  if (!ParsePreviewProfileDatabase(input, parsed, &error)) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const std::string text = SerializePreviewProfileDatabase(parsed);
  if (text.empty()) __builtin_trap();
  PreviewProfileDatabase again;
  if (!ParsePreviewProfileDatabase(text, again, &error) || !(again == parsed)) __builtin_trap();
  if (SerializePreviewProfileDatabase(again) != text) __builtin_trap();
  return 0;
}
