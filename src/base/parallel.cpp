/*
 * Feeds task indices from one atomic counter to the calling thread and its helpers, and passes the
 * first exception on after all have finished.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace ferroglyph {

void RunParallel(size_t count, size_t threads,
                 const std::function<void(size_t task, size_t worker)>& task) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex m;
  std::exception_ptr thrown;
  auto work = [&](size_t worker) {
    for (size_t i; !stopped.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;) {
      try {
        task(i, worker);
      } catch (...) {
        std::lock_guard hold(m);
        if (!thrown) thrown = std::current_exception();
        stopped = true;
      }
    }
  };
  const size_t workers = std::max<size_t>(1, std::min(threads, count));
  std::vector<std::thread> pool;
  for (size_t w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (...) {
      break;  // fewer helpers; the calling thread and those started do the rest
    }
  }
  work(0);
  // Helpers hold this frame's locals by reference, so every one is joined before the frame can
  // unwind; the joins also let thrown be read without the lock.
  for (auto& t : pool) t.join();
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace ferroglyph
