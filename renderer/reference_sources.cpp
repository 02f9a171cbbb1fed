/*
 * Each store does its searching and updating under its own mutex and hands out shared pointers, so
 * a caller can go on using a result after its entry is gone. The list store moves dropped entries
 * into a local list declared ahead of the lock guard; locals are destroyed in reverse order, so
 * the entries are released after the mutex. Its insert, capacity change and explicit trim share
 * one eviction loop. The two-slot store routes lookups and stores through one match test, in which
 * a null decode marks an empty slot.
 */
#include "renderer/reference_sources.h"

#include <cmath>
#include <utility>

#include "renderer/cache_lists.h"

namespace quorbelix::native {

ReferenceSources::ReferenceSources(std::uint64_t capacity, bool enabled)
    : capacity_(capacity), enabled_(enabled) {}

void ReferenceSources::Insert(const inference::DecodedResultCacheKey& key,
                              std::shared_ptr<const inference::PreparedSource> source) {
  if (!inference::DecodedResultKeyIsFinite(key)) {
    return;
  }
  std::list<Entry> released;
  std::lock_guard lock(mutex_);
  // Tested under the lock because the setters can change both values while other threads insert.
  if (!enabled_ || capacity_ == 0) {
    return;
  }
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The successor is taken before the splice: afterwards the node belongs to the other list, and
    // stepping on from it would leave this one.
    auto next = std::next(it);
    if (it->key == key) {
      released.splice(released.end(), entries_, it);
    }
    it = next;
  }
  entries_.push_front({key, std::move(source)});
  // The new entry can itself be the victim. With capacity 2, focus 100 and entries at 98 and 103,
  // inserting one at 300 evicts it at once, as the only one outside the protected range.
  TrimLocked(released);
}

std::shared_ptr<const inference::PreparedSource> ReferenceSources::Lookup(
    const inference::DecodedResultCacheKey& key) {
  std::lock_guard lock(mutex_);
  const auto it = MoveToFrontIf(entries_, [&key](const Entry& entry) { return entry.key == key; });
  return it == entries_.end() ? nullptr : it->source;
}

void ReferenceSources::TrimLocked(std::list<Entry>& released) {
  while (entries_.size() > capacity_) {
    auto victim = ChooseEvictionVictim(entries_, focused_time_,
                                       [](const Entry& entry) { return entry.key.source.frame_time; });
    released.splice(released.end(), entries_, victim);
  }
}

void ReferenceSources::Trim() {
  std::list<Entry> released;
  std::lock_guard lock(mutex_);
  TrimLocked(released);
}

void ReferenceSources::SetCapacity(std::uint64_t capacity) {
  std::list<Entry> released;
  std::lock_guard lock(mutex_);
  capacity_ = capacity;
  TrimLocked(released);
}

void ReferenceSources::SetEnabled(bool enabled) {
  std::list<Entry> released;
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  if (!enabled) {
    released.swap(entries_);
  }
}

void ReferenceSources::Clear() {
  std::list<Entry> released;
  std::lock_guard lock(mutex_);
  released.swap(entries_);
}

// Moving the focus evicts nothing by itself; the new time counts from the next trim on.
void ReferenceSources::SetFocusedTime(std::optional<double> time) {
  std::lock_guard lock(mutex_);
  focused_time_ = (time && std::isfinite(*time)) ? time : std::nullopt;
}

std::uint64_t ReferenceSources::Capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

bool ReferenceSources::Enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

std::size_t ReferenceSources::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

// The decode test comes first because an emptied slot keeps its old identity, time and rectangle.
template <typename SlotT, typename FrameT>
bool SlotMatches(const SlotT& slot, const FrameT& frame) {
  return slot.decode != nullptr && slot.source_identity == frame.source_identity &&
         slot.presentation == frame.presentation && slot.time == frame.time && slot.rect == frame.rect;
}

}  // namespace

LastVisible::Slot* LastVisible::MatchingLocked(const Frame& frame) {
  if (SlotMatches(settled_, frame)) {
    return &settled_;
  }
  return SlotMatches(moving_, frame) ? &moving_ : nullptr;
}

// Shares the search with the overload above; the cast writes nothing, and the result is const
// again.
const LastVisible::Slot* LastVisible::MatchingLocked(const Frame& frame) const {
  return const_cast<LastVisible*>(this)->MatchingLocked(frame);
}

void LastVisible::Empty(Slot& slot) {
  slot.decode.reset();
  slot.landmarks.clear();
  slot.presentation.clear();
  slot.generation = 0;
}

bool LastVisible::Lookup(const Frame& frame, Snapshot& out) const {
  std::lock_guard lock(mutex_);
  const Slot* slot = MatchingLocked(frame);
  if (slot == nullptr) {
    return false;
  }
  out.decode = slot->decode;
  out.crop = slot->crop;
  out.generation = slot->generation;
  out.landmarks = slot->landmarks;
  out.pair[0] = slot->pair[0];
  out.pair[1] = slot->pair[1];
  return true;
}

bool LastVisible::StoreSettled(const Frame& frame, const CropTransform& crop, std::uint64_t generation,
                               std::shared_ptr<const inference::LivePortraitDecodeResult> decode,
                               std::span<const Point2d> landmarks, double first, double second,
                               bool settled) {
  if (!decode || std::isnan(frame.time)) {
    return false;
  }
  // Decodes replaced here are released after the lock.
  std::shared_ptr<const inference::LivePortraitDecodeResult> released_moving;
  std::shared_ptr<const inference::LivePortraitDecodeResult> released_target;
  std::lock_guard lock(mutex_);
  Slot* match = MatchingLocked(frame);
  // Only a strictly newer slot refuses the store: against generation 7, a 6 is rejected and
  // another 7 replaces it. A settled store that matches no slot overwrites the settled slot
  // whatever its generation.
  if (match != nullptr && match->generation > generation) {
    return false;
  }
  Slot* target = match != nullptr ? match : &moving_;
  if (settled) {
    // Emptying the moving copy keeps one frame from occupying both slots, where the settled one
    // would hide the other.
    if (match == &moving_) {
      released_moving = std::move(moving_.decode);
      Empty(moving_);
    }
    target = &settled_;
  }
  // The old decode is swapped out into a local declared before the lock, so its last reference is
  // not dropped under the mutex.
  released_target = std::exchange(target->decode, std::move(decode));
  target->landmarks.assign(landmarks.begin(), landmarks.end());
  target->pair[0] = first;
  target->pair[1] = second;
  target->source_identity = frame.source_identity;
  target->presentation = frame.presentation;
  target->time = frame.time;
  target->rect = frame.rect;
  target->crop = crop;
  target->generation = generation;
  return true;
}

void LastVisible::ClearAt(double time) {
  // When the mutex is busy the slots stay as they are, so a caller cannot count on them being
  // empty afterwards.
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) {
    return;
  }
  for (Slot* slot : {&settled_, &moving_}) {
    if (slot->decode && slot->time == time) {
      Empty(*slot);
    }
  }
}

void LastVisible::Clear() {
  std::lock_guard lock(mutex_);
  Empty(settled_);
  Empty(moving_);
}

}  // namespace quorbelix::native
