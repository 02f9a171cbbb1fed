/*
 * Checks a small store of finished frames that also makes identical concurrent requests run once.
 * Acquire answers with a stored frame, with a lead that the caller has to publish or drop, or with
 * a cancellation while it follows somebody else's lead. Frames are compared by pointer, so the
 * tests prove that the very same frame is shared. Time and the followers' waits come in through
 * MemoClock: single-threaded tests advance the clock by hand or return from waits at once, and
 * threaded ones count real waits to learn when the followers are in place. The thumbnails, mean
 * colours of 16 by 9 cells, let a preview accept a frame whose input fingerprint differs.
 */
#include "host/adobe/shared/completed_output_memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/adobe/frames/owned_frame.h"

namespace quorbelix::adobe {
namespace {

using Frame = OwnedRgbaFloat32Frame;
using Memo = CompletedOutputMemo<Frame>;
using FramePointer = std::shared_ptr<const Frame>;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// Two calls with the same time give equal keys, so tests build a key anew where they need it.
// Different times make different requests.
OutputMemoKey Key(double frame_time = 12.0) {
  return OutputMemoKey{7, 3, frame_time, std::vector<double>(79, 0.25), 1920, 1080, 0xfeedULL};
}

// The content never matters here. Each call gives a distinct address, and that address is what the
// tests compare.
FramePointer NewFrame() { return std::make_shared<const Frame>(); }

OutputThumbnail Uniform(float value) {
  OutputThumbnail thumbnail;
  thumbnail.fill(value);
  return thumbnail;
}

const auto kNeverCancelled = [] { return false; };

// Leads `key` and publishes `frame` at once.
void Store(Memo& memo, const OutputMemoKey& key, const FramePointer& frame,
           const OutputThumbnail& thumbnail = {}) {
  // Works only for a key that is neither stored nor in flight, because otherwise there is no lead.
  // A failed ASSERT leaves just this helper, and the calling test goes on.
  Memo::Acquired acquired = memo.Acquire(key, kNeverCancelled);
  ASSERT_TRUE(acquired.lead.has_value());
  acquired.lead->Publish(frame, thumbnail);
}

// Whether `key` is stored: a hit returns the frame, a miss leads (and ends) a new request.
FramePointer Lookup(Memo& memo, const OutputMemoKey& key) { return memo.Acquire(key, kNeverCancelled).frame; }

// A steady clock advanced by hand.
struct FakeClock {
  // The clock function captures this object's address, so the FakeClock must be declared before
  // the memo that uses it and must not move. The wait is left empty, since these tests never
  // follow another request.
  TimePoint now{std::chrono::hours(1)};
  MemoClock Clock() {
    return MemoClock{[this] { return now; }, {}};
  }
};

// ---------------------------------------------------------------------------------------------
// Thumbnail

// A packed RGBA frame of one colour.
std::vector<float> Pixels(std::uint64_t width, std::uint64_t height, float r, float g, float b,
                          float a = 1.0f) {
  std::vector<float> pixels(width * height * 4);
  for (std::uint64_t i = 0; i < width * height; ++i) {
    pixels[i * 4 + 0] = r;
    pixels[i * 4 + 1] = g;
    pixels[i * 4 + 2] = b;
    pixels[i * 4 + 3] = a;
  }
  return pixels;
}

// Each cell has three values and no alpha: cell 2, channel 1 is index 7, and 144 cells make 432
// values.
float Cell(const OutputThumbnail& thumbnail, std::size_t cell, std::size_t channel) {
  return thumbnail[cell * 3 + channel];
}

// Only one argument is bad in each call, so each guard is exercised by itself.
TEST(OutputThumbnailTest, EmptyInputsGiveZeros) {
  const std::vector<float> pixels = Pixels(4, 4, 1.0f, 1.0f, 1.0f);
  EXPECT_EQ(ComputeOutputThumbnail(nullptr, 4, 4), OutputThumbnail{});
  EXPECT_EQ(ComputeOutputThumbnail(pixels.data(), 0, 4), OutputThumbnail{});
  EXPECT_EQ(ComputeOutputThumbnail(pixels.data(), 4, 0), OutputThumbnail{});
}

TEST(OutputThumbnailTest, OnePixelFillsCellZeroOnly) {
  // The alpha is NaN to show that it does not reach any cell.
  const std::vector<float> pixels{0.5f, 0.25f, 0.125f, std::numeric_limits<float>::quiet_NaN()};
  const OutputThumbnail thumbnail = ComputeOutputThumbnail(pixels.data(), 1, 1);
  EXPECT_EQ(Cell(thumbnail, 0, 0), 0.5f);
  EXPECT_EQ(Cell(thumbnail, 0, 1), 0.25f);
  EXPECT_EQ(Cell(thumbnail, 0, 2), 0.125f);
  // Starts at 3 because cell zero takes the first three values. Cells without a pixel must be
  // zero, not the NaN that dividing by a count of zero would give.
  for (std::size_t i = 3; i < thumbnail.size(); ++i) EXPECT_EQ(thumbnail[i], 0.0f) << i;
}

TEST(OutputThumbnailTest, SixteenByNinePixelsMapOneToOneOntoCells) {
  std::vector<float> pixels(16 * 9 * 4);
  for (std::size_t i = 0; i < 16 * 9; ++i) {
    pixels[i * 4 + 0] = static_cast<float>(i);
    pixels[i * 4 + 1] = static_cast<float>(i) + 0.5f;
    // Negative values must come through unchanged, so a mean that clamped to zero would fail here.
    pixels[i * 4 + 2] = -static_cast<float>(i);
  }
  const OutputThumbnail thumbnail = ComputeOutputThumbnail(pixels.data(), 16, 9);
  for (std::size_t cell = 0; cell < 144; ++cell) {
    EXPECT_EQ(Cell(thumbnail, cell, 0), static_cast<float>(cell)) << cell;
    EXPECT_EQ(Cell(thumbnail, cell, 1), static_cast<float>(cell) + 0.5f) << cell;
    EXPECT_EQ(Cell(thumbnail, cell, 2), -static_cast<float>(cell)) << cell;
  }
}

// Column x lands in cell column x * 16 / 8, so pixel 3 goes to column 6 and the odd columns
// receive nothing. Narrow frames leave gaps; they are not stretched to fill the grid.
TEST(OutputThumbnailTest, EightPixelsWideFillsEverySecondColumnCell) {
  const std::vector<float> pixels = Pixels(8, 9, 1.0f, 2.0f, 3.0f);
  const OutputThumbnail thumbnail = ComputeOutputThumbnail(pixels.data(), 8, 9);
  for (std::size_t row = 0; row < 9; ++row) {
    for (std::size_t column = 0; column < 16; ++column) {
      const float expected = column % 2 == 0 ? 2.0f : 0.0f;
      EXPECT_EQ(Cell(thumbnail, row * 16 + column, 1), expected) << row << "," << column;
    }
  }
}

TEST(OutputThumbnailTest, NonFiniteChannelsAddZeroButStillCount) {
  // Two pixels per cell (32 × 9): the left one of each pair carries a non-finite red or green.
  std::vector<float> pixels = Pixels(32, 9, 1.0f, 1.0f, 1.0f);
  // Pixels 0 and 1 share cell 0, pixels 2 and 3 share cell 1, and so on. The bad channel adds zero
  // but keeps its place in the count, so the mean is (0 + 1) / 2 = 0.5; leaving the pixel out
  // would give 1. The other channels of the same pixel are unaffected, as the green of cell 0
  // shows.
  pixels[0] = std::numeric_limits<float>::quiet_NaN();          // cell 0, red
  pixels[2 * 4 + 1] = std::numeric_limits<float>::infinity();   // cell 1, green
  pixels[4 * 4 + 2] = -std::numeric_limits<float>::infinity();  // cell 2, blue
  const OutputThumbnail thumbnail = ComputeOutputThumbnail(pixels.data(), 32, 9);
  EXPECT_EQ(Cell(thumbnail, 0, 0), 0.5f);
  EXPECT_EQ(Cell(thumbnail, 0, 1), 1.0f);
  EXPECT_EQ(Cell(thumbnail, 1, 1), 0.5f);
  EXPECT_EQ(Cell(thumbnail, 2, 2), 0.5f);
  EXPECT_EQ(Cell(thumbnail, 3, 0), 1.0f);
}

TEST(OutputThumbnailTest, UltraHdFrameIsSampledEveryTwelfthRowAndColumn) {
  // Pixels on the 12-pixel grid are 1, all others 100 (alpha NaN, never read): every cell's mean
  // is exactly 1 only when the thumbnail reads nothing but the grid.
  constexpr std::uint64_t kWidth = 3840;
  // A step of 12 leaves 320 by 180 samples, which is 20 by 20 or 400 for each cell. One stray read
  // of a 100 among them would lift the mean to (399 + 100) / 400 = 1.2475, so the exact comparison
  // catches it.
  constexpr std::uint64_t kHeight = 2160;
  std::vector<float> pixels = Pixels(kWidth, kHeight, 100.0f, 100.0f, 100.0f, std::nanf(""));
  for (std::uint64_t y = 0; y < kHeight; y += 12) {
    for (std::uint64_t x = 0; x < kWidth; x += 12) {
      float* pixel = &pixels[(y * kWidth + x) * 4];
      pixel[0] = pixel[1] = pixel[2] = 1.0f;
    }
  }
  EXPECT_EQ(ComputeOutputThumbnail(pixels.data(), kWidth, kHeight), Uniform(1.0f));
}

// ---------------------------------------------------------------------------------------------
// Keys, storage, eviction and expiry

TEST(CompletedOutputMemoTest, EveryKeyFieldTakesPartInExactLookupAndAllButTheFingerprintInPreviews) {
  // Each row changes one field of the stored key. The exact lookup must then miss in every row,
  // while the request check and the preview still match when the fingerprint is what changed.
  struct Case {
    const char* field;
    void (*change)(OutputMemoKey&);
    bool same_request;
  };
  const Case cases[] = {
      {"rights epoch", [](OutputMemoKey& k) { ++k.rights_epoch; }, false},
      {"edit generation", [](OutputMemoKey& k) { ++k.edit_generation; }, false},
      {"frame time", [](OutputMemoKey& k) { k.frame_time += 1e-9; }, false},
      {"one control value", [](OutputMemoKey& k) { k.control_values[78] = 0.5; }, false},
      {"control count", [](OutputMemoKey& k) { k.control_values.pop_back(); }, false},
      {"width", [](OutputMemoKey& k) { ++k.width; }, false},
      {"height", [](OutputMemoKey& k) { ++k.height; }, false},
      {"input fingerprint", [](OutputMemoKey& k) { ++k.input_fingerprint; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Memo memo;
    const FramePointer frame = NewFrame();
    Store(memo, Key(), frame, Uniform(0.5f));
    OutputMemoKey other = Key();
    c.change(other);
    EXPECT_EQ(memo.HasRequest(other), c.same_request);
    EXPECT_EQ(memo.FindForPreview(other, Uniform(0.5f), 0.004), c.same_request ? frame : nullptr);
    // This miss leads a request under the changed key and drops it at once. The lookup after it
    // also shows that the stored entry survived that.
    EXPECT_EQ(Lookup(memo, other), nullptr);
    EXPECT_EQ(Lookup(memo, Key()), frame);  // the same shared frame, not a copy
  }
}

TEST(CompletedOutputMemoTest, KeepsTheTwoNewestOutputs) {
  Memo memo;
  const FramePointer a = NewFrame(), b = NewFrame(), c = NewFrame(), d = NewFrame();
  Store(memo, Key(1), a);
  Store(memo, Key(2), b);
  Store(memo, Key(3), c);  // evicts 1
  // A miss leads and drops a request without storing anything. If it took a place in the store,
  // the entry for 2 would be pushed out and the next check would fail.
  EXPECT_EQ(Lookup(memo, Key(1)), nullptr);
  EXPECT_EQ(Lookup(memo, Key(2)), b);  // a hit does not make an entry newer
  EXPECT_EQ(Lookup(memo, Key(3)), c);
  Store(memo, Key(4), d);  // evicts 2
  EXPECT_EQ(Lookup(memo, Key(2)), nullptr);
  EXPECT_EQ(Lookup(memo, Key(3)), c);
  EXPECT_EQ(Lookup(memo, Key(4)), d);
}

TEST(CompletedOutputMemoTest, AnEntryLivesExactlyThirtySeconds) {
  struct Case {
    nanoseconds age;
    bool kept;
  };
  // The limit is inclusive: at exactly 30 s the entry is still there, and one nanosecond later it
  // is gone. All three ways of looking must agree on that.
  const Case cases[] = {
      {milliseconds(29999), true},
      {milliseconds(30000), true},
      {milliseconds(30000) + nanoseconds(1), false},
      {milliseconds(45000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.age.count()) + " ns");
    FakeClock clock;
    Memo memo(clock.Clock());
    const FramePointer frame = NewFrame();
    Store(memo, Key(), frame, Uniform(0.5f));
    clock.now += c.age;
    EXPECT_EQ(memo.HasRequest(Key()), c.kept);
    EXPECT_EQ(memo.FindForPreview(Key(), Uniform(0.5f), 0.004), c.kept ? frame : nullptr);
    EXPECT_EQ(Lookup(memo, Key()), c.kept ? frame : nullptr);
  }
}

// Age counts from each entry's own store time, so storing the second entry does not renew the
// first, and the first one's expiry does not empty the store.
TEST(CompletedOutputMemoTest, ExpiryDropsOnlyTheEntriesPastTheirTime) {
  FakeClock clock;
  Memo memo(clock.Clock());
  const FramePointer old_frame = NewFrame(), new_frame = NewFrame();
  Store(memo, Key(1), old_frame);
  clock.now += milliseconds(20000);
  Store(memo, Key(2), new_frame);
  clock.now += milliseconds(15000);  // 35 s and 15 s old
  EXPECT_EQ(Lookup(memo, Key(1)), nullptr);
  EXPECT_EQ(Lookup(memo, Key(2)), new_frame);
}

TEST(CompletedOutputMemoTest, ClearDropsTheStoredOutputsButNotARequestInFlight) {
  Memo memo;
  Store(memo, Key(1), NewFrame());
  Memo::Acquired in_flight = memo.Acquire(Key(2), kNeverCancelled);
  ASSERT_TRUE(in_flight.lead.has_value());
  // The open lead stays valid through the clear, and what it publishes afterwards is stored as
  // usual.
  memo.Clear();
  // Asked through HasRequest because a Lookup that misses would itself start a request.
  EXPECT_FALSE(memo.HasRequest(Key(1)));
  const FramePointer frame = NewFrame();
  in_flight.lead->Publish(frame, {});
  EXPECT_EQ(Lookup(memo, Key(2)), frame);
}

// ---------------------------------------------------------------------------------------------
// Leads

TEST(CompletedOutputMemoTest, ALeadEndedWithoutAnOutputStoresNothingAndFreesTheKey) {
  struct Case {
    const char* how;
    void (*end)(Memo::Acquired&);
  };
  // In the last row the moved-to lead dies at the end of the lambda and ends the request. The
  // emptied lead stays in its optional, and its own end must not touch a request that somebody
  // else has started since.
  const Case cases[] = {
      {"reset", [](Memo::Acquired& a) { a.lead.reset(); }},
      {"published a null frame", [](Memo::Acquired& a) { a.lead->Publish(nullptr, Uniform(1.0f)); }},
      {"moved into a lead that is dropped", [](Memo::Acquired& a) { Memo::Lead moved = std::move(*a.lead); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    Memo memo;
    Memo::Acquired first = memo.Acquire(Key(), kNeverCancelled);
    ASSERT_TRUE(first.lead.has_value());
    EXPECT_FALSE(first.frame);
    EXPECT_FALSE(first.cancelled);
    const std::uint64_t first_id = first.lead->request_id();
    c.end(first);
    EXPECT_FALSE(memo.HasRequest(Key()));
    // The predicate would cancel a follower at once, so getting a lead here proves that the key
    // was free. It also shows that a caller who can lead is not cancelled.
    Memo::Acquired next = memo.Acquire(Key(), [] { return true; });  // would be cancelled as a follower
    ASSERT_TRUE(next.lead.has_value());
    // Ids rise by one with each lead, even when the one before ended without an output.
    EXPECT_EQ(next.lead->request_id(), first_id + 1);
  }
}

TEST(CompletedOutputMemoTest, APublishedLeadCannotPublishAgain) {
  Memo memo;
  Memo::Acquired acquired = memo.Acquire(Key(), kNeverCancelled);
  const FramePointer first = NewFrame();
  acquired.lead->Publish(first, {});
  // The second publish and the drop after it must both do nothing: the first frame is neither
  // replaced nor removed.
  acquired.lead->Publish(NewFrame(), {});
  acquired.lead.reset();
  EXPECT_EQ(Lookup(memo, Key()), first);
}

TEST(CompletedOutputMemoTest, ACancelledFollowerAsksBeforeEverySliceAndLeavesTheRequestToItsLeader) {
  // The leader and the follower on one thread: the follower's slices return at once, and the
  // predicate answers true on its third call.
  std::vector<milliseconds> slices;
  // The wait returns without releasing the lock or blocking, which is what lets one thread be
  // leader and follower. A real wait would only pass time here, since nobody else could publish.
  Memo memo(
      MemoClock{{}, [&](std::condition_variable&, std::unique_lock<std::mutex>& lock, milliseconds slice) {
                  EXPECT_TRUE(lock.owns_lock());
                  slices.push_back(slice);
                }});
  Memo::Acquired leader = memo.Acquire(Key(), kNeverCancelled);
  ASSERT_TRUE(leader.lead.has_value());
  int asked = 0;
  const Memo::Acquired follower = memo.Acquire(Key(), [&] { return ++asked == 3; });
  EXPECT_TRUE(follower.cancelled);
  EXPECT_FALSE(follower.frame);
  EXPECT_FALSE(follower.lead.has_value());
  EXPECT_EQ(asked, 3);
  // The predicate is asked before each slice, so calls one and two each lead to a wait of 8 ms and
  // call three ends the loop before another. A cancelled follower therefore returns after about
  // one slice.
  EXPECT_EQ(slices, (std::vector<milliseconds>{milliseconds(8), milliseconds(8)}));

  const FramePointer frame = NewFrame();
  leader.lead->Publish(frame, {});
  EXPECT_EQ(Lookup(memo, Key()), frame);
}

// ---------------------------------------------------------------------------------------------
// Preview lookups

TEST(CompletedOutputMemoTest, FindForPreviewTakesTheNewestEntryWithinTheTolerance) {
  // Entries of one request whose inputs differ: the older one's thumbnail is 0, the newer one's
  // differs from the probe (0) by a mean of 0.25 (one value of 108 among 432).
  Memo memo;
  // The probe key has a third fingerprint, so neither entry is an exact match and both count as
  // the same request. The thumbnail then decides.
  OutputMemoKey older_key = Key(), newer_key = Key();
  older_key.input_fingerprint = 1;
  newer_key.input_fingerprint = 2;
  OutputThumbnail far{};
  far[100] = 108.0f;
  const FramePointer older = NewFrame(), newer = NewFrame();
  Store(memo, older_key, older, Uniform(0.0f));
  Store(memo, newer_key, newer, far);

  OutputThumbnail nan_probe{};
  // A NaN difference is not within any tolerance, however large, so one bad value in the probe
  // rules out both entries.
  nan_probe[5] = std::nanf("");
  struct Case {
    const char* name;
    OutputThumbnail probe;
    double tolerance;
    FramePointer expected;
  };
  // Age comes before closeness. With tolerance 0.25 the newer entry wins although the older one
  // matches the probe exactly, and since its difference is also 0.25, the limit is inclusive. At
  // 0.2499 the search passes over it and reaches the older entry.
  const Case cases[] = {
      {"newer too far, older within", OutputThumbnail{}, 0.004, older},
      {"tolerance equal to the newer difference", OutputThumbnail{}, 0.25, newer},
      {"tolerance just below it", OutputThumbnail{}, 0.2499, older},
      {"probe near the newer", far, 0.004, newer},
      {"negative tolerance", OutputThumbnail{}, -1.0, nullptr},
      {"NaN difference", nan_probe, 1e30, nullptr},
      {"NaN tolerance", OutputThumbnail{}, std::nan(""), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(memo.FindForPreview(Key(), c.probe, c.tolerance), c.expected);
  }
}

// ---------------------------------------------------------------------------------------------
// Concurrency

// Counts the follower slices per thread; each slice really waits on the memo's condition
// variable, as the default does.
class SliceCounter {
 public:
  MemoClock Clock() {
    return MemoClock{
        {}, [this](std::condition_variable& changed, std::unique_lock<std::mutex>& lock, milliseconds slice) {
          {
            // The counter's mutex is held only for the two increments and released before the
            // wait, so other threads can read the counts meanwhile. The memo's lock is already
            // held at this point; code that holds the counter's mutex must therefore not call into
            // the memo.
            std::lock_guard count_lock(mutex_);
            ++slices_[std::this_thread::get_id()];
            ++total_;
          }
          changed.wait_for(lock, slice);
        }};
  }
  std::size_t Waiters() {
    std::lock_guard lock(mutex_);
    // Counts the threads that have ever waited, not those waiting now, so the number never falls.
    return slices_.size();
  }
  std::uint64_t Total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  // A thread is counted just before it waits and keeps the memo's lock until the wait releases it,
  // so reaching the count means that those threads already follow the request. There is no time
  // limit: if too few ever wait, the test hangs.
  void WaitForWaiters(std::size_t count) {
    while (Waiters() < count) std::this_thread::yield();
  }
  void WaitForSlicesBeyond(std::uint64_t total) {
    while (Total() <= total) std::this_thread::yield();
  }

 private:
  std::mutex mutex_;
  std::map<std::thread::id, std::uint64_t> slices_;
  std::uint64_t total_ = 0;
};

TEST(CompletedOutputMemoConcurrencyTest, IdenticalConcurrentRequestsExecuteOnce) {
  constexpr int kThreads = 6;
  SliceCounter counter;
  Memo memo(counter.Clock());
  std::atomic<int> executions{0};
  const FramePointer rendered = NewFrame();
  // Sized in advance, with one slot per thread, so the threads write without a lock.
  std::vector<FramePointer> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Memo::Acquired acquired = memo.Acquire(Key(), kNeverCancelled);
      if (acquired.lead) {
        ++executions;
        // The leader holds its output back until the other five have waited at least once.
        // Otherwise a late thread could simply hit the stored frame, and the test would pass
        // without anybody following.
        counter.WaitForWaiters(kThreads - 1);  // every other caller follows this request
        acquired.lead->Publish(rendered, Uniform(0.5f));
        results[t] = rendered;
      } else {
        results[t] = acquired.frame;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(executions.load(), 1);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], rendered) << t;
}

TEST(CompletedOutputMemoConcurrencyTest, ALeaderWithoutOutputHandsOverToExactlyOneFollower) {
  SliceCounter counter;
  Memo memo(counter.Clock());
  // The test's own thread leads first, so both threads started below have to follow.
  Memo::Acquired first = memo.Acquire(Key(), kNeverCancelled);
  ASSERT_TRUE(first.lead.has_value());

  std::atomic<int> leads{0};
  std::atomic<int> served{0};
  const FramePointer rendered = NewFrame();
  std::vector<std::thread> followers;
  for (int t = 0; t < 2; ++t) {
    followers.emplace_back([&] {
      Memo::Acquired acquired = memo.Acquire(Key(), kNeverCancelled);
      if (acquired.lead) {
        ++leads;
        // The other follower keeps waiting on this request: it waits more slices without
        // returning, until this lead publishes.
        const std::uint64_t slices = counter.Total();
        // At this point only the other follower can add slices, so a higher total shows that it is
        // waiting again after the handover. It can't have been served, because this lead has not
        // published yet.
        counter.WaitForSlicesBeyond(slices);
        EXPECT_EQ(served.load(), 0);
        acquired.lead->Publish(rendered, {});
      } else if (acquired.frame == rendered) {
        ++served;
      }
    });
  }
  // Both must be following before the lead is dropped. A thread that came later would find the key
  // free or the frame stored and would not take part in the handover.
  counter.WaitForWaiters(2);
  first.lead.reset();  // ends without an output
  for (std::thread& follower : followers) follower.join();
  EXPECT_EQ(leads.load(), 1);
  EXPECT_EQ(served.load(), 1);
}

TEST(CompletedOutputMemoConcurrencyTest, MixedKeysAndLookupsFromManyThreadsStayConsistent) {
  // Three keys requested over and over from eight threads, with preview lookups alongside: each
  // caller either gets the key's own frame or leads and publishes it; nothing hangs or mixes keys.
  Memo memo;
  std::vector<FramePointer> frames{NewFrame(), NewFrame(), NewFrame()};
  // Threads count mistakes here, and the test's own thread checks the sum once all have joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 200; ++round) {
        // The threads start on different keys and move through them in step: thread 0 asks for 0,
        // 1, 2 and thread 1 for 1, 2, 0. With eight threads on three keys, several meet on the
        // same one.
        const int k = (t + round) % 3;
        Memo::Acquired acquired = memo.Acquire(Key(k), kNeverCancelled);
        if (acquired.lead) {
          // Leaving the iteration destroys the acquired result and with it the lead, which frees
          // the key. Up to 40 of the 200 rounds of each thread end a lead this way.
          if (round % 5 == 0) continue;  // abandoned: a follower takes over
          acquired.lead->Publish(frames[k], Uniform(static_cast<float>(k)));
        } else if (acquired.frame != frames[k]) {
          ++wrong;
        }
        const FramePointer preview = memo.FindForPreview(Key(k), Uniform(static_cast<float>(k)), 0.004);
        // An empty preview is no mistake: the memo keeps two outputs while three keys are in use,
        // so the wanted one may have been evicted. Only a frame of another key counts as wrong.
        if (preview && preview != frames[k]) ++wrong;
        // The answer depends on timing and is ignored; the call is here to run alongside the
        // others.
        memo.HasRequest(Key(k));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace quorbelix::adobe
