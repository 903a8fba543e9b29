// The long requests of the page (encoding and decoding a video) as tasks it can follow and
// stop. The page names a task when it sends the request (the "task" query parameter, an id it
// draws at random), asks GET /api/progress?task=ID for how far it has gone and POST
// /api/cancel?task=ID to stop it. A task exists while its request's handler runs: it is
// registered when the handler starts and dropped when the handler returns, so the board holds
// at most one task per connection being served, and a finished or unknown id is not found.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/process.h"

namespace ferroglyph::webui {

// What a task is doing now. Encoding and decoding count video frames, downloading bytes.
enum class TaskStage { Starting, Sealing, Encoding, Downloading, Decoding, Opening };

std::string_view StageName(TaskStage s);

class Task {
 public:
  // Seconds on a steady clock; the tests set their own.
  using Clock = double (*)();
  static double steadySeconds();

  explicit Task(Clock clock = steadySeconds) : clock_(clock), since_(clock()) {}

  // A new stage: its count starts at zero, its time now, its total as given (0: unknown).
  void Stage(TaskStage s, int64_t total = 0);
  void SetTotal(int64_t total);
  void SetDone(int64_t done);
  void Add(int64_t n);

  // {"stage", "done", "total", "seconds"}: seconds since the stage began.
  nlohmann::ordered_json Snapshot() const;

  // True once the page asked for the task to stop.
  bool Stopped() const;

 private:
  friend class TaskBoard;
  mutable std::mutex mu_;
  Clock clock_;
  TaskStage stage_ = TaskStage::Starting;
  double since_;
  int64_t done_ = 0;
  int64_t total_ = 0;
  bool stopped_ = false;
};

class TaskBoard;

// The task of one request, registered on the board from Begin until it goes out of scope. A
// request that names no task gets one that is not on the board, so handlers report to it
// alike.
class TaskScope {
 public:
  TaskScope() : task_(std::make_shared<Task>()) {}
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

  Task* operator->() const { return task_.get(); }
  Task& operator*() const { return *task_; }

 private:
  friend class TaskBoard;
  std::shared_ptr<Task> task_;
  TaskBoard* board_ = nullptr;
  std::string id_;
};

class TaskBoard {
 public:
  // An id is 8 to 64 letters, digits, "-" or "_".
  static bool validId(std::string_view id);

  // Puts the request's task on the board under id until scope ends; Stop(id) then cancels
  // ctx, which must outlive the scope. Fails for a malformed id and for one in use.
  Status Begin(const std::string& id, platform::CancelToken& ctx, TaskScope& scope);

  // The task's snapshot, or nothing when no task has that id.
  std::optional<nlohmann::ordered_json> Progress(const std::string& id) const;
  // Marks the task stopped and cancels its request. False when no task has that id.
  bool Stop(const std::string& id);

  size_t size() const;

 private:
  friend class TaskScope;
  void end(const std::string& id);

  struct Entry {
    std::shared_ptr<Task> task;
    platform::CancelToken* ctx;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> tasks_;
};

// Given for a task id already in use by a running request.
inline const Error ErrTaskInUse =
    Error::Kind("a task with this id is already running; give each task an id of its own");

}  // namespace ferroglyph::webui
