#pragma once
// A bounded LRU cache of shared immutable values with single-flight computation and a
// generation that turns every outstanding key stale at once.
//
// The first caller that misses a key reserves it and computes the value; later callers of the
// same key wait for its publication or give up. Invalidate raises the generation, drops every
// entry and reservation and wakes every waiter. Keys carry the generation they were built under
// as their member `generation`; Key needs == (doubles compared with ==) and a Hash under which
// equal keys hash alike (a double equal to zero hashes as +0); Value is published as a shared
// pointer to const. An index over the LRU list finds a key without walking the list.
//
// Reservations: a caller that reserves receives a move-only Reservation. Publishing through it
// stores the value; every other way it ends (destruction, an exception unwinding through the
// owner, an explicit Abandon) removes the reservation and wakes the waiters, so an owner that
// never publishes cannot leave its waiters waiting until the next invalidation. A Reservation
// must not outlive its cache.
//
// A key that does not equal itself (it holds a NaN) could never be found again: it is never
// stored or recorded. Reserving such a key answers 1 with an empty reservation, so its caller
// computes the value itself; waiting for it answers 1 and publishing it stores nothing.
//
// Threading: one mutex guards everything; waiters are woken (all of them) after every publish,
// abandonment, invalidation and reservation removal, outside the mutex. The cancel callback of
// a wait runs without the mutex. Waits sleep in 16 ms slices of the steady clock.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorbelix::native {

// Results of TryLookupOrReserve.
inline constexpr int kReservationHit = 0;
inline constexpr int kReservationReserved = 1;
inline constexpr int kReservationBusy = 2;
inline constexpr int kReservationStale = 3;
// Results of WaitForPublication.
inline constexpr int kWaitPublished = 0;
inline constexpr int kWaitGone = 1;
inline constexpr int kWaitCancelled = 2;
inline constexpr int kWaitStale = 3;

template <typename Key, typename Value, typename Hash>
class GenerationReservationCache {
 public:
  using ValuePtr = std::shared_ptr<const Value>;

  // The owner's claim on one reserved key; empty unless TryLookupOrReserve answered 1 for a
  // storable key. Ending it without Publish abandons the key.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept { *this = std::move(other); }
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        Abandon();
        cache_ = std::exchange(other.cache_, nullptr);
        key_ = std::move(other.key_);
        token_ = other.token_;
      }
      return *this;
    }
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { Abandon(); }

    bool active() const { return cache_ != nullptr; }
    // Publishes under the key's own generation and ends the claim; ignored when empty.
    void Publish(ValuePtr value) {
      if (auto* cache = std::exchange(cache_, nullptr)) {
        cache->Publish(key_.generation, key_, std::move(value));
      }
    }
    // Removes this claim and wakes the waiters; ignored when empty.
    void Abandon() noexcept {
      if (auto* cache = std::exchange(cache_, nullptr)) {
        cache->Release(token_);
      }
    }

   private:
    friend class GenerationReservationCache;
    GenerationReservationCache* cache_ = nullptr;
    Key key_{};
    std::uint64_t token_ = 0;
  };

  explicit GenerationReservationCache(std::uint64_t capacity) : capacity_(capacity) {}
  GenerationReservationCache(const GenerationReservationCache&) = delete;
  GenerationReservationCache& operator=(const GenerationReservationCache&) = delete;

  // 0 hit (out holds the value; the entry moves to the front), 1 reserved by this caller
  // (`reservation` holds the claim), 2 reserved by another caller, 3 stale generation. `out` is
  // reset first; `reservation` is replaced only on 1.
  int TryLookupOrReserve(std::uint64_t generation, const Key& key, ValuePtr& out, Reservation& reservation) {
    out.reset();
    if (!(key == key)) {
      std::lock_guard lock(mutex_);
      return generation == generation_ ? kReservationReserved : kReservationStale;
    }
    Reservation claim;
    {
      std::lock_guard lock(mutex_);
      if (generation != generation_) {
        return kReservationStale;
      }
      if (FindEntryLocked(key, out)) {
        return kReservationHit;
      }
      for (const auto& pending : reservations_) {
        if (pending.key == key) {
          return kReservationBusy;
        }
      }
      const std::uint64_t token = ++next_token_;
      reservations_.push_back({key, token});
      claim.cache_ = this;
      claim.key_ = key;
      claim.token_ = token;
    }
    reservation = std::move(claim);
    return kReservationReserved;
  }

  // 0 published (out holds the value), 1 the reservation ended without a publication, 2 cancel
  // answered true, 3 the generation changed before or while waiting.
  int WaitForPublication(std::uint64_t generation, const Key& key, const std::function<bool()>& cancel,
                         ValuePtr& out) {
    out.reset();
    std::unique_lock lock(mutex_);
    if (generation != generation_) {
      return kWaitStale;
    }
    // Counted while the mutex is still held from the checks above (see WaiterCount).
    waiters_.fetch_add(1, std::memory_order_release);
    struct Counted {
      std::atomic<std::size_t>& waiters;
      ~Counted() { waiters.fetch_sub(1, std::memory_order_release); }
    } counted{waiters_};
    for (;;) {
      if (FindEntryLocked(key, out)) {
        return kWaitPublished;
      }
      if (!ReservedLocked(key)) {
        return kWaitGone;
      }
      lock.unlock();
      const bool stop = cancel && cancel();
      lock.lock();
      if (stop) {
        return kWaitCancelled;
      }
      if (generation != generation_) {
        return kWaitStale;
      }
      if (FindEntryLocked(key, out)) {
        return kWaitPublished;
      }
      if (!ReservedLocked(key)) {
        return kWaitGone;
      }
      condition_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(16));
      if (generation != generation_) {
        return kWaitStale;
      }
    }
  }

  // Removes every reservation of the key; under the current generation replaces an equal entry
  // with the value at the front and evicts least recently used entries beyond the capacity. A
  // stale publication (or a key holding NaN, or a null value) stores nothing. Always wakes.
  void Publish(std::uint64_t generation, const Key& key, ValuePtr value) {
    std::vector<Entry> released;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(reservations_, [&key](const Pending& pending) { return pending.key == key; });
      if (generation == generation_ && value && key == key) {
        if (const auto found = index_.find(key); found != index_.end()) {
          released.push_back(std::move(*found->second));
          entries_.erase(found->second);
          index_.erase(found);
        }
        entries_.push_front({key, std::move(value)});
        index_.emplace(key, entries_.begin());
        while (entries_.size() > capacity_) {
          index_.erase(entries_.back().key);
          released.push_back(std::move(entries_.back()));
          entries_.pop_back();
        }
      }
    }
    condition_.notify_all();
  }

  // Publish under the key's own generation.
  void Publish(const Key& key, ValuePtr value) { Publish(key.generation, key, std::move(value)); }

  // Removes every reservation of the key (its computation failed) and wakes every waiter.
  void Abandon(const Key& key) {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(reservations_, [&key](const Pending& pending) { return pending.key == key; });
    }
    condition_.notify_all();
  }

  // Raises the generation by 1, drops every entry and reservation, wakes every waiter.
  void Invalidate() {
    std::list<Entry> dropped;
    {
      std::lock_guard lock(mutex_);
      generation_ += 1;
      dropped.swap(entries_);
      index_.clear();
      reservations_.clear();
    }
    condition_.notify_all();
  }

  std::uint64_t Generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  // Whether an entry or a reservation of the generation has a key that `matches`, true for a
  // stale generation; nothing moves or changes.
  template <typename Predicate>
  bool Holds(std::uint64_t generation, Predicate matches) const {
    std::lock_guard lock(mutex_);
    if (generation != generation_) return true;
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return matches(e.key); }) ||
           std::any_of(reservations_.begin(), reservations_.end(),
                       [&](const Pending& pending) { return matches(pending.key); });
  }
  std::uint64_t Capacity() const { return capacity_; }
  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }
  // Called by tests and benchmarks only; no product code calls it.
  std::size_t ReservationCount() const {
    std::lock_guard lock(mutex_);
    return reservations_.size();
  }
  // Callers inside WaitForPublication. A waiter is counted before it first lets go of the mutex,
  // so anything done under the mutex after the count rose reaches it while it waits.
  std::size_t WaiterCount() const { return waiters_.load(std::memory_order_acquire); }

 private:
  struct Entry {
    Key key;
    ValuePtr value;
  };
  struct Pending {
    Key key;
    std::uint64_t token = 0;
  };

  bool FindEntryLocked(const Key& key, ValuePtr& out) {
    const auto found = index_.find(key);
    if (found == index_.end()) {
      return false;
    }
    entries_.splice(entries_.begin(), entries_, found->second);  // iterators stay valid
    out = found->second->value;
    return true;
  }

  bool ReservedLocked(const Key& key) const {
    return std::any_of(reservations_.begin(), reservations_.end(),
                       [&key](const Pending& pending) { return pending.key == key; });
  }

  // Ends one claim only, so a claim that outlives a publication of its key cannot remove a later
  // caller's reservation of the same key.
  void Release(std::uint64_t token) noexcept {
    {
      std::lock_guard lock(mutex_);
      std::erase_if(reservations_, [token](const Pending& pending) { return pending.token == token; });
    }
    condition_.notify_all();
  }

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable condition_;
  std::uint64_t generation_ = 0;
  std::atomic<std::size_t> waiters_{0};
  std::list<Entry> entries_;  // most recently used first
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
  std::vector<Pending> reservations_;
  std::uint64_t next_token_ = 0;
};

}  // namespace quorbelix::native
