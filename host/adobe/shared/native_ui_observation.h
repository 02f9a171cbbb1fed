#pragma once
// The last control values the effect-controls panel showed for one effect instance, and the frame
// it showed them at, stamped with a generation that every accepted observation advances.
//
// The interface thread records an observation each time the host reports on the panel; render
// threads ask whether a render made for some values has since been overtaken by what the panel
// shows. Observations carry a key (the instance's rights epoch): observations of different keys are
// never compared, so the first observation after the rights context was reset is a reset.
//
// Every member takes the record's one mutex for its whole duration and neither waits nor calls
// out while holding it; any thread may call any member. Values compare exactly (==); frames too.

#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace quorbelix::adobe {

template <std::size_t kControls>
class NativeUIObservation {
 public:
  using Values = std::array<double, kControls>;
  using Controls = std::bitset<kControls>;

  // What Observe answers; a rejected observation has every field zero.
  struct Result {
    bool accepted = false;
    bool reset = false;  // no comparable earlier observation, or the frame moved
    Controls changed;    // the controls whose value differs from the previous observation
    std::uint64_t generation = 0;
  };

  NativeUIObservation() = default;
  NativeUIObservation(const NativeUIObservation&) = delete;
  NativeUIObservation& operator=(const NativeUIObservation&) = delete;

  // Records the panel's values at `frame`. Rejected (nothing changes) when the frame or any value
  // is not finite. Against a held observation of the same key at the same frame, `changed` names
  // the controls whose value moved; any other case is a reset with nothing changed. Each accepted
  // observation advances the generation and forgets the confirmed stamp.
  Result Observe(std::uint64_t key, double frame, const Values& values) {
    if (!std::isfinite(frame)) return {};
    for (const double value : values) {
      if (!std::isfinite(value)) return {};
    }
    std::lock_guard lock(mutex_);
    Result result;
    result.accepted = true;
    if (has_observation_ && key_ == key) {
      result.reset = frame != frame_;
      if (!result.reset) {
        for (std::size_t i = 0; i < kControls; ++i) result.changed[i] = values[i] != values_[i];
      }
    } else {
      result.reset = true;
    }
    has_observation_ = true;
    key_ = key;
    frame_ = frame;
    values_ = values;
    result.generation = ++generation_;
    confirmed_ = false;
    return result;
  }

  // Records the renderer's edit generation `stamp` for observation `generation`; nothing when that
  // is no longer the newest observation.
  void ConfirmGeneration(std::uint64_t generation, std::uint64_t stamp) {
    std::lock_guard lock(mutex_);
    if (!has_observation_ || generation != generation_) return;
    confirmed_stamp_ = stamp;
    confirmed_ = true;
  }

  // True when a render made for `values` of key `key` at `frame`, under the renderer's edit
  // generation `stamp` (not 0), has been overtaken: the newest observation was confirmed at that
  // very stamp, for the same key and frame, and shows other values.
  bool RenderIsSuperseded(std::uint64_t key, double frame, const Values& values, std::uint64_t stamp) const {
    std::lock_guard lock(mutex_);
    if (stamp == 0 || !has_observation_ || !confirmed_ || stamp != confirmed_stamp_ || key != key_ ||
        frame != frame_) {
      return false;
    }
    return values != values_;
  }

  // Whether an observation of `key` at `frame` is held.
  bool Holds(std::uint64_t key, double frame) const {
    std::lock_guard lock(mutex_);
    return has_observation_ && key_ == key && frame_ == frame;
  }

 private:
  mutable std::mutex mutex_;
  bool has_observation_ = false;
  std::uint64_t key_ = 0;
  double frame_ = 0.0;
  Values values_{};
  std::uint64_t generation_ = 0;
  std::uint64_t confirmed_stamp_ = 0;
  bool confirmed_ = false;
};

}  // namespace quorbelix::adobe
