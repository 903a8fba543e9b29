// A one-shot count-down gate for tests that make threads meet, on a mutex and a condition
// variable. std::latch waits through the runtime's atomic wait, which on the MinGW runtime the
// Windows build links can miss its wake-up and hang under Wine now and then; this one cannot.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ferroglyph {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard hold(m_);
    if (count_ > 0 && --count_ == 0) zero_.notify_all();
  }
  void wait() {
    std::unique_lock hold(m_);
    zero_.wait(hold, [this] { return count_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex m_;
  std::condition_variable zero_;
  std::ptrdiff_t count_;
};

}  // namespace ferroglyph
