#pragma once
// The bridge's single executor thread: every create, decode, status and destroy runs on it,
// one at a time, decodes first.
//
// Run() carries a callable to the thread and returns its result to the waiting caller (a
// failure raised inside is raised again in the caller). Called on the executor thread itself
// it runs the callable at once, so a task may call the exports again. The executor mutex is
// held only around the queues and flags, never while a task runs.
//
// Shutdown (also the destructor) stops taking work, lets the thread finish every queued task in
// the usual order and joins it; a Run() after that fails with "MLX executor is stopping".

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace quorbelix::mlx_bridge {

enum class ExecutorQueue { kDecode, kGeneral };

class MlxExecutor {
 public:
  // Starts a thread running the given body; replaced by tests to refuse a thread.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // Starts the thread and waits until it runs. A refused thread raises std::system_error whose
  // text starts with "thread constructor failed".
  explicit MlxExecutor(ThreadStarter start_thread = nullptr);
  ~MlxExecutor();
  MlxExecutor(const MlxExecutor&) = delete;
  MlxExecutor& operator=(const MlxExecutor&) = delete;

  template <typename Callable>
  auto Run(Callable&& callable, ExecutorQueue queue) -> std::invoke_result_t<Callable&> {
    using Result = std::invoke_result_t<Callable&>;
    if (OnExecutorThread()) {
      return callable();
    }
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Callable>(callable));
    std::future<Result> result = task->get_future();
    Post([task] { (*task)(); }, queue);
    return result.get();
  }

  bool OnExecutorThread() const;
  void Shutdown();

  // Tasks waiting in both queues, for tests that must know a post has arrived.
  std::size_t PendingForTesting();
  bool StoppingForTesting();

 private:
  void Post(std::function<void()> task, ExecutorQueue queue);
  void Body();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable work_;
  std::deque<std::function<void()>> decode_queue_;
  std::deque<std::function<void()>> general_queue_;
  std::thread thread_;
  std::thread::id thread_id_;
  bool started_ = false;
  bool stopping_ = false;
  std::mutex join_mutex_;
};

}  // namespace quorbelix::mlx_bridge
