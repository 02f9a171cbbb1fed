/*
 * Exercises the exchange through which a render worker asks its host for images and settings,
 * posts notices and takes turns on a shared model set. The worker blocks in a request until the
 * host side, which polls WaitRequest, hands that same request back to Reply with an answer; Finish
 * or Cancel ends the dialogue. Some tests script the host with FakeHost, others play the host on
 * the test thread and run the worker through std::async. The lease tests add a fair semaphore and
 * a mutex, and the remaining ones cover pixel addresses and sampled controls.
 */
#include "renderer/exchange/render_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "tests/renderer/support/fake_host.h"

namespace quorbelix::native {
namespace {

using ::testing::ElementsAre;
using testing::FakeFrame;
using testing::FakeHost;
using ::testing::HasSubstr;

// Four columns by three rows with exclusive upper ends. The origin is not zero, so addressing that
// forgets to subtract x0 or y0 reads the wrong pixel.
constexpr RenderRect kBounds{2, 1, 6, 4};

// Runs fn and expects it to throw E whose what() is exactly `text`.
template <typename E, typename Fn>
void ExpectThrowText(Fn&& fn, const std::string& text) {
  // An exception of an unrelated type is not caught here and leaves the helper, while one derived
  // from E is accepted as E. The text comparison is by content because one side is a std::string.
  try {
    fn();
    ADD_FAILURE() << "nothing was thrown; expected: " << text;
  } catch (const E& error) {
    EXPECT_EQ(error.what(), text);
  }
}

// Waits (in host slices) for the worker's next unanswered request.
RenderDataRequest NextRequest(RenderExchange& exchange) {
  // The number of slices is bounded, so a worker that asks for nothing produces a failure and a
  // default request instead of hanging the test run.
  for (int i = 0; i < 2000; ++i) {
    if (auto request = exchange.WaitRequest(FakeHost::kSliceMilliseconds)) return *request;
  }
  ADD_FAILURE() << "no request arrived";
  return {};
}

TEST(RenderExchangeTest, FirstExchangeOfAProcessHasIdentityOneAndSequencesStartAtOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever ran before
  // Identities are counted per process, so the check needs a process in which no exchange has been
  // made. The child reports through its exit code, since a failed expectation inside it would not
  // count in the parent.
  EXPECT_EXIT(
      {
        RenderExchange first;
        RenderExchange second;
        std::exit(first.identity() == 1 && second.identity() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  FakeHost host;
  host.SetSettings(RenderSettings{});
  const FakeHost::Record record = host.Render([](RenderExchange& exchange) {
    exchange.Settings(0.0);
    exchange.Settings(1.0);
    return Status::Ok();
  });
  // Unlike identities, sequences are counted within one exchange, so the first request has
  // sequence 1 although exchanges were made earlier in this process.
  ASSERT_EQ(record.requests.size(), 2u);
  EXPECT_EQ(record.requests[0].sequence, 1u);
  EXPECT_EQ(record.requests[1].sequence, 2u);
  EXPECT_EQ(record.requests[0].exchange_identity, record.exchange_identity);
}

TEST(RenderExchangeTest, WorkerReadsHostFramesAndSettingsAndWritesTheOutput) {
  FakeHost host;
  // Bottom-up storage: the image reaches the worker with negative row bytes.
  host.AddSourceFrame(
      3.0, FakeFrame::Make(kBounds, 4, true, [](int x, int y, int c) { return x * 100.f + y * 10.f + c; }));
  host.SetOutputFrame(FakeFrame::Make(kBounds, 4, false, [](int, int, int) { return 0.f; }));
  RenderSettings settings;
  // A quarter is exact in binary, so adding it to the whole-numbered pixel values loses nothing.
  settings.values["smile"] = 0.25;
  host.SetSettingsAt(3.0, settings);
  host.NotifyImageReleases(true);

  const FakeHost::Record record = host.Render([](RenderExchange& exchange) {
    auto source = exchange.Image(RenderRequestKind::kSourceImage, 3.0);
    auto output = exchange.Image(RenderRequestKind::kOutputImage, 3.0);
    const double smile = exchange.Settings(3.0).Number("smile");
    if (!source || !output || source->row_bytes >= 0)
      return Status::Error(StatusCode::kInternal, "bad images");
    for (int y = kBounds.y0; y < kBounds.y1; ++y) {
      for (int x = kBounds.x0; x < kBounds.x1; ++x) {
        for (int c = 0; c < 4; ++c)
          output->getPixelAddress(x, y)[c] = source->getPixelAddress(x, y)[c] + float(smile);
      }
    }
    output->alpha_mode = AlphaAssociation::kPremultiplied;
    exchange.Notice({RenderNoticeKind::kProgress, std::string(kLoadingChannel), "", 0.5});
    return Status::Ok();
  });

  EXPECT_TRUE(record.finished);
  EXPECT_TRUE(record.result.ok()) << record.result.message;
  // Last column and row: 5 * 100 + 3 * 10 + 2 + 0.25 = 532.25. The next line checks the opposite
  // corner, 2 * 100 + 1 * 10 + 0 + 0.25. Both hold only if the worker's reads follow the negative
  // row bytes of the source.
  EXPECT_FLOAT_EQ(host.output().At(5, 3, 2), 532.25f);
  EXPECT_FLOAT_EQ(host.output().At(2, 1, 0), 210.25f);
  // The worker set this mode on its output image, and the host has to see it once the render is
  // over.
  EXPECT_EQ(record.output_alpha_mode, AlphaAssociation::kPremultiplied);
  // Two images were handed out and each must be reported as released once. The settings request
  // brings no image, and the order of release is left open.
  EXPECT_THAT(record.released_images, ::testing::UnorderedElementsAre(1u, 2u));
  ASSERT_EQ(record.notices.size(), 1u);
  EXPECT_EQ(record.notices[0].kind, RenderNoticeKind::kProgress);
  EXPECT_DOUBLE_EQ(record.notices[0].value, 0.5);
}

TEST(RenderExchangeTest, FailedAndMisusedRequestsThrowTheirTexts) {
  FakeHost host;
  // The first request gets this text instead of a frame, and the worker must see it unchanged as
  // the exception's message.
  host.FailRequest(1, "Host frame 7 could not be read.");
  const FakeHost::Record record = host.Render([](RenderExchange& exchange) {
    ExpectThrowText<RenderAcquisitionError>([&] { exchange.Image(RenderRequestKind::kSourceImage, 7.0); },
                                            "Host frame 7 could not be read.");
    ExpectThrowText<std::invalid_argument>([&] { exchange.Image(RenderRequestKind::kSettings, 7.0); },
                                           "Expected an image request.");
    // No settings are configured: the host answers without them.
    ExpectThrowText<RenderAcquisitionError>([&] { exchange.Settings(7.0); },
                                            "Host did not supply sampled controls.");
    return Status::Ok();
  });
  // The kind-2 image request posted nothing.
  ASSERT_EQ(record.requests.size(), 2u);
  EXPECT_EQ(record.requests[1].kind, RenderRequestKind::kSettings);
}

TEST(RenderExchangeTest, RepliesMustMatchThePendingRequestExactly) {
  RenderExchange exchange;
  auto worker = std::async(std::launch::async, [&] {
    // Both requests have the same kind and time, so the sequence number alone tells the second
    // from the first. The first is answered with an empty response, which lets Request return
    // normally.
    exchange.Request(RenderRequestKind::kSourceImage, 4.0);
    return exchange.Request(RenderRequestKind::kSourceImage, 4.0).error;
  });
  const RenderDataRequest first = NextRequest(exchange);
  EXPECT_TRUE(exchange.Reply(first, {}));
  EXPECT_FALSE(exchange.Reply(first, {})) << "a second answer to one request";

  RenderDataRequest second = NextRequest(exchange);
  EXPECT_EQ(second.sequence, 2u);
  EXPECT_FALSE(exchange.Reply(first, {})) << "the stale sequence of the earlier request";
  for (auto mutate : std::vector<std::function<void(RenderDataRequest&)>>{
           [](RenderDataRequest& r) { r.exchange_identity += 1; },
           [](RenderDataRequest& r) { r.kind = RenderRequestKind::kOutputImage; },
           [](RenderDataRequest& r) { r.time = std::nextafter(r.time, 5.0); }}) {
    // A new copy for every mutation keeps exactly one field wrong at a time. The time differs by
    // the smallest possible step, so times are matched exactly and without tolerance. A refused
    // reply must leave the request pending, or the correct answer after the loop would be turned
    // away too.
    RenderDataRequest wrong = second;
    mutate(wrong);
    EXPECT_FALSE(exchange.Reply(wrong, {}));
  }
  RenderDataResponse answer;
  // A non-empty error makes Request throw in the worker, and the future passes that exception on
  // from get().
  answer.error = "done";
  EXPECT_TRUE(exchange.Reply(second, std::move(answer)));
  EXPECT_THROW(worker.get(), RenderAcquisitionError);
}

TEST(RenderExchangeTest, ARequestAtANanTimeCanBeAnswered) {
  RenderExchange exchange;
  auto worker = std::async(std::launch::async, [&] {
    try {
      exchange.Image(RenderRequestKind::kSourceImage, std::numeric_limits<double>::quiet_NaN());
    } catch (const RenderAcquisitionError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  });
  const RenderDataRequest pending = NextRequest(exchange);
  // NaN is unequal to itself, so matching the time with == would refuse even the pending request's
  // own copy and the worker would never wake.
  EXPECT_TRUE(std::isnan(pending.time));
  RenderDataResponse answer;
  answer.error = "Host frame could not be read.";
  const bool accepted = exchange.Reply(pending, std::move(answer));
  EXPECT_TRUE(accepted);
  if (!accepted) exchange.Cancel();  // a refused answer would leave the worker waiting
  EXPECT_EQ(worker.get(), "Host frame could not be read.");
}

TEST(RenderExchangeTest, ASecondRequestWhileOneIsPendingIsALogicError) {
  RenderExchange exchange;
  auto first = std::async(std::launch::async, [&] { exchange.Request(RenderRequestKind::kSettings, 0.0); });
  // Once this returns, the first request is known to be pending. Without the wait the test thread
  // could post first and block, with nobody left to answer it.
  const RenderDataRequest pending = NextRequest(exchange);
  ExpectThrowText<std::logic_error>([&] { exchange.Request(RenderRequestKind::kSettings, 1.0); },
                                    "A render exchange already has a pending request.");
  EXPECT_TRUE(exchange.Reply(pending, {}));
  first.get();
}

TEST(RenderExchangeTest, CancellingAWaitingRequestLeavesNothingPendingAndRefusesLaterRequests) {
  RenderExchange exchange;
  auto worker =
      std::async(std::launch::async, [&] { exchange.Request(RenderRequestKind::kOutputImage, 0.0); });
  const RenderDataRequest pending = NextRequest(exchange);
  exchange.Cancel();
  ExpectThrowText<RenderAcquisitionError>([&] { worker.get(); }, "Render acquisition was cancelled.");
  // Cancelling withdraws the pending request as well as waking the worker, so neither a later poll
  // nor a late reply may find it.
  EXPECT_FALSE(exchange.WaitRequest(1).has_value());
  EXPECT_FALSE(exchange.Reply(pending, {}));
  ExpectThrowText<RenderAcquisitionError>([&] { exchange.Request(RenderRequestKind::kSettings, 0.0); },
                                          "Render acquisition was cancelled.");
  exchange.Cancel();  // repeatable

  // A finished exchange refuses requests with the same text as a cancelled one, although nobody
  // cancelled it.
  RenderExchange finished;
  finished.Finish(Status::Ok());
  EXPECT_TRUE(finished.Finished());
  ExpectThrowText<RenderAcquisitionError>([&] { finished.Request(RenderRequestKind::kSettings, 0.0); },
                                          "Render acquisition was cancelled.");
}

TEST(RenderExchangeTest, TheSixtyFifthNoticeDropsTheFirst) {
  RenderExchange exchange;
  for (int i = 1; i <= 65; ++i) {
    exchange.Notice(
        {RenderNoticeKind::kLoadingMessage, std::string(kLoadingChannel), std::to_string(i), 0.0});
  }
  const std::vector<RenderNotice> notices = exchange.TakeNotices();
  ASSERT_EQ(notices.size(), kMaxQueuedNotices);
  // Notice "1" was pushed out, so index 0 holds "2" and the last index holds "65"; the order of
  // posting is kept.
  for (std::size_t i = 0; i < notices.size(); ++i) EXPECT_EQ(notices[i].text, std::to_string(i + 2));
  EXPECT_TRUE(exchange.TakeNotices().empty());
}

TEST(RenderExchangeTest, FailuresTakeTheLastUserMessageAndSuccessOrCancellationKeepTheirOwn) {
  struct Case {
    StatusCode code;
    std::string expected;
  };
  // The notices posted below are the same for the three codes, so the code alone decides whether
  // the final text comes from them or from the status.
  for (const Case& c : {Case{StatusCode::kOperationFailed, "Face model failed."},
                        Case{StatusCode::kCancelled, "own text"}, Case{StatusCode::kOk, ""}}) {
    RenderExchange exchange;
    exchange.Notice(
        {RenderNoticeKind::kPersistentMessage, std::string(kRenderChannel), "Face model failed.", 0});
    // The empty text must not wipe the message remembered for a failure, and the warning after it
    // must not replace that message either.
    exchange.Notice({RenderNoticeKind::kPersistentMessage, std::string(kRenderChannel), "", 0});
    exchange.Notice({RenderNoticeKind::kPersistentWarning, std::string(kBackendChannel), "a warning", 0});
    exchange.Finish(Status{c.code, c.code == StatusCode::kOk ? "" : "own text", FailureClass::kOther});
    EXPECT_EQ(exchange.Result().code, c.code);
    EXPECT_EQ(exchange.Result().message, c.expected);
    EXPECT_EQ(exchange.Result().failure_class, FailureClass::kOther);
  }
  RenderExchange silent;
  // With no notice posted there is nothing to substitute, so a failure keeps the text of its own
  // status.
  silent.Finish(Status::Error(StatusCode::kOperationFailed, "own text"));
  EXPECT_EQ(silent.Result().message, "own text");
}

TEST(RenderExchangeTest, PresentedLayerIsTakenOnce) {
  RenderExchange exchange;
  PresentedLayer layer;
  layer.present = 1;
  // The layer is a single pixel, hence one alpha value and three colour values.
  layer.x1 = layer.y1 = 1;
  layer.alpha = {1.f};
  layer.rgb = {0.1f, 0.2f, 0.3f};
  exchange.SetPresentedLayer(layer);
  const PresentedLayer taken = exchange.TakePresentedLayer();
  EXPECT_EQ(taken.present, 1);
  EXPECT_EQ(taken.rgb.size(), 3u);
  // Taking hands the layer over and resets the stored one, so a second take yields the default,
  // absent layer.
  const PresentedLayer empty = exchange.TakePresentedLayer();
  EXPECT_EQ(empty.present, 0);
  EXPECT_TRUE(empty.alpha.empty());
}

TEST(RenderExchangeTest, FakeHostCancelsAtScriptedPoints) {
  FakeHost host;
  host.SetSettings(RenderSettings{});
  host.CancelInsteadOfReply(2);
  FakeHost::Record record = host.Render([](RenderExchange& exchange) {
    exchange.Settings(0.0);
    exchange.Settings(1.0);  // cancelled here
    return Status::Ok();
  });
  // The cancelled request throws inside the worker, which never reaches its own return. The result
  // is therefore kInternal with the exception's text, whereas a worker that notices the
  // cancellation and returns kCancelled, as the next one does, keeps that code.
  EXPECT_EQ(record.result.code, StatusCode::kInternal);
  EXPECT_EQ(record.result.message, "Render acquisition was cancelled.");
  EXPECT_EQ(record.requests.size(), 2u);

  FakeHost noisy;
  noisy.CancelAfterNotices(3);
  record = noisy.Render([](RenderExchange& exchange) {
    // Only the host's cancellation ends this loop. The worker may post more notices before it sees
    // the flag, so the count below is a lower bound.
    for (int i = 0; !exchange.cancelled(); ++i) {
      exchange.Notice({RenderNoticeKind::kProgress, std::string(kLoadingChannel), "", i / 100.0});
      std::this_thread::yield();
    }
    return Status::Error(StatusCode::kCancelled, "stopped");
  });
  EXPECT_GE(record.notices.size(), 3u);
  EXPECT_EQ(record.result.code, StatusCode::kCancelled);
}

// ---- RenderImage ----

TEST(RenderImageTest, PixelAddressesFollowSignedStridesAndRefuseOverflow) {
  // Four components, three columns and two rows: a row is 12 floats or 48 bytes, which is why a
  // stride of -48 goes back exactly one row.
  std::vector<float> buffer(4 * 3 * 2);
  RenderImage image;
  image.bounds = {10, 20, 13, 22};
  image.components = 4;
  image.row_bytes = -48;
  image.data = buffer.data() + 12;  // row 20 is the last stored row
  EXPECT_EQ(image.getPixelAddress(10, 20), buffer.data() + 12);
  // Row 21 starts 12 floats before row 20, at index 0, and two columns of four components lead to
  // index 8.
  EXPECT_EQ(image.getPixelAddress(12, 21), buffer.data() + 8);
  EXPECT_EQ(image.getPixelAddress(13, 20), nullptr);
  EXPECT_EQ(image.getPixelAddress(10, 22), nullptr);
  EXPECT_EQ(image.getPixelAddress(9, 20), nullptr);
  EXPECT_EQ(image.getPixelAddress(10, 19), nullptr);

  struct Case {
    const char* name;
    std::function<void(RenderImage&)> change;
  };
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (const Case& c :
       std::vector<Case>{{"null data", [](RenderImage& i) { i.data = nullptr; }},
                         {"no components", [](RenderImage& i) { i.components = 0; }},
                         {"five components", [](RenderImage& i) { i.components = 5; }},
                         {"smallest row bytes",
                          [](RenderImage& i) { i.row_bytes = std::numeric_limits<std::int64_t>::min(); }},
                         {"row offset overflows", [](RenderImage& i) { i.row_bytes = kMax; }},
                         {"row plus column overflows", [](RenderImage& i) { i.row_bytes = kMax - 4; }}}) {
    RenderImage probe;
    probe.bounds = {0, 0, 4, 3};
    probe.components = 4;
    probe.row_bytes = 64;
    probe.data = buffer.data();
    c.change(probe);
    // At row 1 the row offset kMax - 4 still fits, and the 16 bytes of one column push the sum
    // over the limit. At row 2 the multiplication would overflow first and hide the check of the
    // addition.
    const bool first_row_only = std::string(c.name) == "row plus column overflows";
    // The overflow cases only bite away from the first row (or column).
    EXPECT_EQ(probe.getPixelAddress(first_row_only ? 1 : 0, first_row_only ? 1 : 2), nullptr) << c.name;
  }
  RenderImage huge;
  huge.bounds = {0, 0, 2, 3};
  huge.components = 1;
  huge.row_bytes = kMax / 2 + 1;
  huge.data = buffer.data();
  // The stride is 2^62 bytes, so row 1 fits in 64 bits while row 2 would need 2^63. The address is
  // compared with null and must not be read.
  EXPECT_NE(huge.getPixelAddress(0, 1), nullptr);
  EXPECT_EQ(huge.getPixelAddress(0, 2), nullptr);
}

TEST(RenderSettingsTest, NumberRefusesMissingAndNonFiniteControls) {
  RenderSettings settings;
  settings.values = {
      {"smile", 0.5}, {"blink", std::nan("")}, {"yaw", std::numeric_limits<double>::infinity()}};
  EXPECT_DOUBLE_EQ(settings.Number("smile"), 0.5);
  // NaN, infinity and a missing name end in the same text, and the name at its end tells which
  // control was at fault.
  for (const char* name : {"blink", "yaw", "absent"}) {
    ExpectThrowText<std::invalid_argument>([&] { settings.Number(name); },
                                           std::string("Missing or invalid sampled control: ") + name);
  }
}

// ---- fair runtime permits ----

struct ModelSet {
  // A default-constructed semaphore has a single permit, which the paired TryAcquire checks below
  // rely on. A RuntimeLease covers this permit and the mutex together.
  FairRuntimeSemaphore semaphore;
  std::mutex runtime_mutex;
};

// Waits for the waiter threads to queue; a loaded machine may take a while to schedule them.
void WaitForQueued(const FairRuntimeSemaphore& semaphore, std::size_t count) {
  // The queue length is polled up to a deadline. On a timeout the assertion records a failure and
  // leaves only this helper, so the calling test carries on.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (semaphore.QueuedWaiters() != count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(semaphore.QueuedWaiters(), count);
}

TEST(RuntimeLeaseTest, WaitersAcquireInTicketOrderAndACancelledWaiterLeavesAtOnce) {
  ModelSet set;
  ASSERT_TRUE(set.semaphore.TryAcquire());  // a render holds the model set
  RenderExchange exchanges[3];
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      // The lease outlives the lock on order_mutex, so a waiter records its number while it still
      // holds the permit. That makes the recorded order the order of acquisition.
      RuntimeLease lease = exchanges[i].AcquireRuntimeLock(set.semaphore, set.runtime_mutex);
      std::lock_guard lock(order_mutex);
      // A failed waiter records -i - 1 and not -i, because -0 could not be told from a success of
      // waiter 0. Waiter 1 leaves as -2.
      order.push_back(lease ? i : -i - 1);
    });
    // Each thread must be queued before the next one starts; otherwise the scheduler and not the
    // loop would decide the ticket order.
    WaitForQueued(set.semaphore, i + 1u);
  }
  EXPECT_FALSE(set.semaphore.TryAcquire()) << "a try never overtakes a queued waiter";
  exchanges[1].Cancel();
  // The permit is still held at this point, so this join can return only because the cancellation
  // woke the waiter.
  waiters[1].join();
  {
    std::lock_guard lock(order_mutex);
    EXPECT_THAT(order, ElementsAre(-2)) << "the cancelled waiter leaves without a permit";
  }
  WaitForQueued(set.semaphore, 2);
  // One release serves both remaining waiters: waiter 0 gets the permit, and the end of its lease
  // passes it on to waiter 2.
  set.semaphore.Release();
  waiters[0].join();
  waiters[2].join();
  EXPECT_THAT(order, ElementsAre(-2, 0, 2));
  // The first try shows that the permit came back, and the failing second one that it was not
  // given back twice.
  EXPECT_TRUE(set.semaphore.TryAcquire());
  EXPECT_FALSE(set.semaphore.TryAcquire());
}

TEST(RuntimeLeaseTest, LeaseHoldsTheMutexAndGivesItBackBeforeThePermit) {
  ModelSet set;
  RenderExchange exchange;
  {
    RuntimeLease lease = exchange.AcquireRuntimeLock(set.semaphore, set.runtime_mutex);
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease.owns_lock());
    EXPECT_FALSE(set.runtime_mutex.try_lock());
    EXPECT_FALSE(set.semaphore.TryAcquire());
    RuntimeLease moved = std::move(lease);
    // The moved-from lease must be empty, or both destructors would release the same permit and
    // mutex.
    EXPECT_FALSE(lease);
    EXPECT_TRUE(moved);
  }
  EXPECT_TRUE(set.runtime_mutex.try_lock());
  set.runtime_mutex.unlock();
  EXPECT_TRUE(set.semaphore.TryAcquire());
  set.semaphore.Release();

  // A cancellation that lands while the worker blocks on the runtime mutex gives both back.
  set.runtime_mutex.lock();
  auto blocked = std::async(std::launch::async, [&] {
    return static_cast<bool>(exchange.AcquireRuntimeLock(set.semaphore, set.runtime_mutex));
  });
  // A successful try means the worker does not hold the permit yet, so the probe gives it straight
  // back. Once a try fails, the worker has the permit and the runtime mutex is all that is left in
  // its way. The bound keeps the loop from running forever.
  for (int i = 0; i < 20000 && set.semaphore.TryAcquire(); ++i) {
    set.semaphore.Release();  // not taken yet
    std::this_thread::yield();
  }
  exchange.Cancel();
  // Unlocking comes after the cancellation, for in the other order the worker could obtain a
  // proper lease first. It now gets the mutex, has to notice the cancellation and must return both
  // the mutex and the permit.
  set.runtime_mutex.unlock();
  EXPECT_FALSE(blocked.get());
  EXPECT_TRUE(set.semaphore.TryAcquire());
  EXPECT_TRUE(set.runtime_mutex.try_lock());
  set.runtime_mutex.unlock();

  RenderExchange cancelled;
  cancelled.Cancel();
  // Both the permit and the mutex are free here, so the earlier cancellation is the only reason
  // for the empty lease.
  EXPECT_FALSE(cancelled.AcquireRuntimeLock(set.semaphore, set.runtime_mutex));
}

TEST(RuntimeLeaseTest, MutexOnlyAcquisitionRetriesUntilFreeOrCancelled) {
  std::mutex runtime_mutex;
  RenderExchange exchange;
  {
    std::unique_lock lock = exchange.AcquireRuntimeLock(runtime_mutex);
    EXPECT_TRUE(lock.owns_lock());
  }
  runtime_mutex.lock();
  auto waiting =
      std::async(std::launch::async, [&] { return exchange.AcquireRuntimeLock(runtime_mutex).owns_lock(); });
  // The yield gives the other thread a chance to meet the locked mutex first. The expected result
  // is the same if it starts later.
  std::this_thread::yield();
  runtime_mutex.unlock();
  EXPECT_TRUE(waiting.get());

  runtime_mutex.lock();
  auto cancelled =
      std::async(std::launch::async, [&] { return exchange.AcquireRuntimeLock(runtime_mutex).owns_lock(); });
  exchange.Cancel();
  // The mutex stays locked until this returns, so the wait can end only through the cancellation.
  EXPECT_FALSE(cancelled.get());
  runtime_mutex.unlock();
}

TEST(RenderExchangeStressTest, CancellingWakesEveryWaiterOfItsExchange) {
  constexpr int kWaiters = 5;
  ModelSet set;
  ASSERT_TRUE(set.semaphore.TryAcquire());  // nobody gets a permit until cancelled
  std::vector<std::unique_ptr<RenderExchange>> exchanges;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    // The threads keep references to the exchanges while the vector grows; holding them by pointer
    // keeps their addresses stable.
    exchanges.push_back(std::make_unique<RenderExchange>());
    RenderExchange& exchange = *exchanges.back();
    waiters.push_back(std::async(std::launch::async, [&] {
      return static_cast<bool>(exchange.AcquireRuntimeLock(set.semaphore, set.runtime_mutex));
    }));
  }
  WaitForQueued(set.semaphore, kWaiters);
  // One more render waits for its host's reply instead.
  RenderExchange replying;
  auto request = std::async(std::launch::async, [&] {
    try {
      replying.Request(RenderRequestKind::kSourceImage, 0.0);
    } catch (const RenderAcquisitionError& error) {
      return std::string(error.what());
    }
    return std::string("answered");
  });
  // The request must be posted before the cancellers start, so that Cancel meets a worker already
  // waiting for its reply.
  NextRequest(replying);
  std::vector<std::thread> cancellers;
  for (auto& exchange : exchanges) cancellers.emplace_back([&] { exchange->Cancel(); });
  cancellers.emplace_back([&] { replying.Cancel(); });
  for (std::thread& canceller : cancellers) canceller.join();
  for (auto& waiter : waiters) EXPECT_FALSE(waiter.get());
  EXPECT_EQ(request.get(), "Render acquisition was cancelled.");
  // Cancelled waiters must also take their tickets out of the queue, or the release below could
  // hand the permit to a waiter that is gone.
  EXPECT_EQ(set.semaphore.QueuedWaiters(), 0u);
  set.semaphore.Release();
  EXPECT_TRUE(set.semaphore.TryAcquire()) << "no cancelled waiter kept a permit";
}

// Several host threads, each serving its own render, whose workers contend for one model set.
TEST(RenderExchangeStressTest, ConcurrentRendersGetTheirOwnFramesAndTakeTurnsOnTheModelSet) {
  constexpr int kRenders = 6;
  constexpr int kRequests = 40;
  ModelSet set;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<FakeHost::Record> records(kRenders);
  std::vector<std::thread> hosts;
  for (int r = 0; r < kRenders; ++r) {
    hosts.emplace_back([&, r] {
      FakeHost host;
      for (int t = 0; t < kRequests; ++t) {
        // The pixel value names both render and time: render 3 at time 7 gives 3007. A frame that
        // reached the wrong worker or answered the wrong time is thus caught by one exact
        // comparison.
        host.AddSourceFrame(
            t, FakeFrame::Make({0, 0, 2, 2}, 4, r % 2 == 1, [=](int, int, int) { return r * 1000.f + t; }));
      }
      // The last render loses its host at its 20th request, while the others are still competing
      // for the model set.
      if (r == kRenders - 1) host.CancelInsteadOfReply(kRequests / 2);
      host.ReplyStaleToo(r % 2 == 0);
      records[r] = host.Render([&, r](RenderExchange& exchange) {
        for (int t = 0; t < kRequests; ++t) {
          // Every time is asked twice, so a stale answer differs from the pending request only
          // in its sequence.
          auto image = exchange.Image(RenderRequestKind::kSourceImage, t / 2);
          if (!image || *image->getPixelAddress(1, 1) != r * 1000.f + t / 2) {
            return Status::Error(StatusCode::kInternal, "wrong frame");
          }
          RuntimeLease lease = exchange.AcquireRuntimeLock(set.semaphore, set.runtime_mutex);
          if (!lease) return Status::Error(StatusCode::kCancelled, "cancelled");
          // fetch_add returns the count from before, so anything but 0 means that another render
          // is inside at the same time. The yield widens the window in which an overlap would
          // show.
          if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
          std::this_thread::yield();
          inside.fetch_sub(1);
          exchange.Notice(
              {RenderNoticeKind::kProgress, std::string(kLoadingChannel), "", t / double(kRequests)});
        }
        return Status::Ok();
      });
    });
  }
  for (std::thread& host : hosts) host.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (int r = 0; r + 1 < kRenders; ++r) {
    EXPECT_TRUE(records[r].result.ok()) << r << ": " << records[r].result.message;
    EXPECT_EQ(records[r].requests.size(), std::size_t{kRequests});
    // Forty notices stay below the queue limit, so none may be lost even if a host collects them
    // late.
    EXPECT_EQ(records[r].notices.size(), std::size_t{kRequests});
    // The first request has no predecessor whose answer could be replayed, which leaves 40 - 1 =
    // 39 attempts for the even-numbered renders and none for the odd ones.
    EXPECT_EQ(records[r].stale_replies_tried, r % 2 == 0 ? std::size_t{kRequests - 1} : 0u);
    EXPECT_EQ(records[r].stale_replies_accepted, 0u) << "a reply to a stale sequence was taken";
  }
  EXPECT_THAT(records[kRenders - 1].result.message, HasSubstr("cancelled"));
  // The cancelled render is included: the leases it had taken before its 20th request must have
  // returned their permits as well.
  EXPECT_TRUE(set.semaphore.TryAcquire()) << "every permit came back";
}

}  // namespace
}  // namespace quorbelix::native
