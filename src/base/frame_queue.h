// The bounded first-in first-out queue between a thread that produces frames and one that
// consumes them. Each element carries a frame or an error. The producer closes the queue after
// its last element, or with its error, which the consumer takes after the frames before it; the
// consumer (or whoever ends the work) can abandon the queue, which makes every further Put
// fail, so that the producer stops, and every further Take return nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/grey.h"

namespace ferroglyph {

struct FrameItem {
  std::optional<GreyFrame> img;
  std::optional<Error> err;
};

class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : cap_(capacity) {}

  // Waits while the queue is full. False when the queue has been abandoned.
  bool Put(FrameItem it) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_ || abandoned_; });
    if (abandoned_) return false;
    q_.push_back(std::move(it));
    notEmpty_.notify_one();
    return true;
  }

  // The producer's last act.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
  }

  // The producer's last act when it failed: the error is taken after the frames already queued,
  // and handing it over allocates nothing (the producer may have run out of memory).
  void CloseWithError(Error e) {
    std::lock_guard lk(mu_);
    err_ = std::move(e);
    closed_ = true;
    notEmpty_.notify_all();
  }

  // Waits while the queue is empty and open; the producer's error once the queue is closed with
  // one and drained; nothing once it is closed and drained, or abandoned.
  std::optional<FrameItem> Take() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty() || closed_ || abandoned_; });
    if (q_.empty()) {
      if (abandoned_ || !err_) return std::nullopt;
      return FrameItem{std::nullopt, std::exchange(err_, std::nullopt)};
    }
    FrameItem it = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return it;
  }

  // The work is given up: queued frames are dropped, waits end, Put fails and Take gives nothing.
  void Abandon() {
    std::lock_guard lk(mu_);
    abandoned_ = true;
    q_.clear();
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<FrameItem> q_;
  std::optional<Error> err_;
  bool closed_ = false;
  bool abandoned_ = false;
};

// The body of a producer thread: runs `work` (which puts frames on the queue and gives its
// outcome) and closes the queue, with work's error if it failed. Running out of memory, or any
// other exception, is handed to the consumer the same way: thrown out of a thread of its own it
// would end the program.
template <class Work>
void ProduceFrames(FrameQueue& queue, Work&& work) noexcept {
  try {
    auto st = work();
    if (st) {
      queue.Close();
    } else {
      queue.CloseWithError(std::move(st.error()));
    }
  } catch (const std::bad_alloc&) {
    queue.CloseWithError(Error("out of memory"));  // short enough to need no allocation
  } catch (const std::exception& e) {
    try {
      queue.CloseWithError(Error(e.what()));
    } catch (const std::bad_alloc&) {
      queue.CloseWithError(Error("out of memory"));
    }
  }
}

}  // namespace ferroglyph
