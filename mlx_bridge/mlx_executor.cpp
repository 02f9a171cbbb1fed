#include "mlx_bridge/mlx_executor.h"

#include <system_error>

namespace quorbelix::mlx_bridge {

MlxExecutor::MlxExecutor(ThreadStarter start_thread) {
  try {
    auto body = [this] { Body(); };
    thread_ = start_thread ? start_thread(body) : std::thread(body);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "thread constructor failed");
  }
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return started_; });
}

MlxExecutor::~MlxExecutor() { Shutdown(); }

bool MlxExecutor::OnExecutorThread() const {
  // thread_id_ is written once by the thread before the constructor returns.
  return std::this_thread::get_id() == thread_id_;
}

void MlxExecutor::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_.notify_one();
  std::lock_guard<std::mutex> join_lock(join_mutex_);
  if (thread_.joinable()) {
    // A thread cannot join itself; left running, it still drains the queues and ends.
    OnExecutorThread() ? thread_.detach() : thread_.join();
  }
}

std::size_t MlxExecutor::PendingForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return decode_queue_.size() + general_queue_.size();
}

bool MlxExecutor::StoppingForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

void MlxExecutor::Post(std::function<void()> task, ExecutorQueue queue) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      throw std::runtime_error("MLX executor is stopping");
    }
    (queue == ExecutorQueue::kDecode ? decode_queue_ : general_queue_).push_back(std::move(task));
  }
  work_.notify_one();
}

void MlxExecutor::Body() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_id_ = std::this_thread::get_id();
    started_ = true;
  }
  ready_.notify_one();
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_.wait(lock, [this] { return stopping_ || !decode_queue_.empty() || !general_queue_.empty(); });
      // Once stopping, the same order drains what is left.
      auto& queue = !decode_queue_.empty() ? decode_queue_ : general_queue_;
      if (queue.empty()) {
        return;
      }
      task = std::move(queue.front());
      queue.pop_front();
    }
    // Tasks are packaged: their failures travel to the waiting caller, never out of here.
    task();
  }
}

}  // namespace quorbelix::mlx_bridge
