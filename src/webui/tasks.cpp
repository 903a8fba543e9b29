/*
 * Tracks the progress of running requests and lets another thread read or cancel them by id. Begin
 * enters a scope's task in the board's map, the handler updates it through the scope, and the
 * scope's destructor removes it. Progress and Stop look it up meanwhile. The board's mutex guards
 * the map and each task's own mutex guards its counters; where both are held, the board's is taken
 * first.
 */
#include "webui/tasks.h"

#include <chrono>

#include "base/format.h"

namespace ferroglyph::webui {

std::string_view StageName(TaskStage s) {
  switch (s) {
    case TaskStage::Starting:
      return "starting";
    case TaskStage::Sealing:
      return "sealing";
    case TaskStage::Encoding:
      return "encoding";
    case TaskStage::Downloading:
      return "downloading";
    case TaskStage::Decoding:
      return "decoding";
    case TaskStage::Opening:
      return "opening";
  }
  return "starting";
}

double Task::steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void Task::Stage(TaskStage s, int64_t total) {
  std::lock_guard lk(mu_);
  // Stage, start time and counts change under one lock, so Snapshot cannot pair a new stage with
  // the old one's count.
  stage_ = s;
  since_ = clock_();
  done_ = 0;
  total_ = total;
}

void Task::SetTotal(int64_t total) {
  std::lock_guard lk(mu_);
  total_ = total;
}

void Task::SetDone(int64_t done) {
  std::lock_guard lk(mu_);
  done_ = done;
}

void Task::Add(int64_t n) {
  std::lock_guard lk(mu_);
  done_ += n;
}

nlohmann::ordered_json Task::Snapshot() const {
  std::lock_guard lk(mu_);
  nlohmann::ordered_json j;
  j["stage"] = std::string(StageName(stage_));
  j["done"] = done_;
  j["total"] = total_;
  j["seconds"] = clock_() - since_;
  return j;
}

bool Task::Stopped() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

TaskScope::~TaskScope() {
  // board_ stays null unless Begin succeeded, so a scope refused for a duplicate id does not erase
  // the running task's entry.
  if (board_ != nullptr) board_->end(id_);
}

bool TaskBoard::validId(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Status TaskBoard::Begin(const std::string& id, platform::CancelToken& ctx, TaskScope& scope) {
  if (!validId(id)) {
    return Fail(Errorf("a task id is 8 to 64 letters, digits, \"-\" or \"_\", not {}",
                       id.size() > 64 ? Quote(id.substr(0, 64)) + "..." : Quote(id)));
  }
  std::lock_guard lk(mu_);
  if (tasks_.contains(id)) return Fail(ErrTaskInUse);
  tasks_.emplace(id, Entry{scope.task_, &ctx});
  scope.board_ = this;
  scope.id_ = id;
  return {};
}

std::optional<nlohmann::ordered_json> TaskBoard::Progress(const std::string& id) const {
  std::shared_ptr<Task> t;
  {
    std::lock_guard lk(mu_);
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return std::nullopt;
    // The shared pointer keeps the task alive if its scope ends before the snapshot, which is
    // taken without holding up the board.
    t = it->second.task;
  }
  return t->Snapshot();
}

bool TaskBoard::Stop(const std::string& id) {
  // Under the board's lock, so that the request (and its token) cannot end meanwhile.
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return false;
  {
    std::lock_guard tl(it->second.task->mu_);
    // Set before Cancel, so a handler that sees the cancellation already finds Stopped() true.
    it->second.task->stopped_ = true;
  }
  it->second.ctx->Cancel();
  return true;
}

size_t TaskBoard::size() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

void TaskBoard::end(const std::string& id) {
  std::lock_guard lk(mu_);
  tasks_.erase(id);
}

}  // namespace ferroglyph::webui
