// Work spread over threads: a job cut into tasks, fanned out over a few threads and gathered back.
#pragma once

#include <cstddef>
#include <functional>

namespace ferroglyph {

// Runs task(i, worker) once for every i in [0, count) on up to `threads` threads, the calling
// thread among them, and returns once every thread has stopped. Tasks are handed out in
// increasing order to whichever thread is free. `worker` names the thread running the task,
// 0 for the calling thread and below min(threads, count) for all, for state a thread reuses
// from task to task: two tasks never run at once under the same worker. A thread that
// cannot be started is done without: the others take its tasks, and with none at all the
// calling thread runs every task, in order. The first exception a task throws stops the handing
// out (tasks already running finish) and is thrown again here once every thread has stopped.
void RunParallel(size_t count, size_t threads,
                 const std::function<void(size_t task, size_t worker)>& task);

}  // namespace ferroglyph
