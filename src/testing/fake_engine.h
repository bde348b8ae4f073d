// fake_engine: a scripted engine for the runner's tests. Outcomes are taken from queues in order;
// an empty queue gives the default (no first download needed, a clean pass). The state is shared,
// so a test keeps reading it after the runner took the engine.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/drive/runner.h"

namespace drive_testing {

struct EngineScript {
  // Guards every field below: the runner reads the script on its own thread while a test writes it.
  std::mutex lock;
  std::deque<sync_core::Result<bool>> needs_start;
  std::deque<sync_core::Result<drive_runner::Report>> starts;
  std::deque<sync_core::Result<drive_runner::Report>> rounds;
  sync_core::Result<std::vector<std::string>> kept_off = std::vector<std::string>{};
  // Runs at every pass, before its outcome is taken (to change the world in between).
  std::function<void(int pass)> on_round;
  // Runs at every first-download call, before its outcome is taken.
  std::function<void()> on_start;
  // Whether each first-download call and each pass, in order, got somewhere (the engine's progress
  // grows); none left: it did not.
  std::deque<bool> start_progress;
  std::deque<bool> round_progress;
  // What the runner did.
  std::vector<std::string> sessions;
  std::vector<std::string> whens;
  int start_calls = 0;
  int settles = 0;
};

class FakeEngine final : public drive_runner::Engine {
 public:
  explicit FakeEngine(std::shared_ptr<EngineScript> script) : script_(std::move(script)) {}

  sync_core::Result<bool> needs_start() override {
    const std::lock_guard lock(script_->lock);
    return take(script_->needs_start, sync_core::Result<bool>(false));
  }
  sync_core::Result<drive_runner::Report> start() override {
    if (script_->on_start) script_->on_start();
    const std::lock_guard lock(script_->lock);
    ++script_->start_calls;
    if (take(script_->start_progress, false)) ++progress_;
    return take(script_->starts, sync_core::Result<drive_runner::Report>(drive_runner::Report{}));
  }
  sync_core::Result<drive_runner::Report> round_inner(std::string_view when) override {
    std::function<void(int)> hook;
    int pass = 0;
    {
      const std::lock_guard lock(script_->lock);
      script_->whens.emplace_back(when);
      hook = script_->on_round;
      pass = static_cast<int>(script_->whens.size());
    }
    if (hook) hook(pass);
    const std::lock_guard lock(script_->lock);
    if (take(script_->round_progress, false)) ++progress_;
    return take(script_->rounds, sync_core::Result<drive_runner::Report>(drive_runner::Report{}));
  }
  void settle_shared() override {
    const std::lock_guard lock(script_->lock);
    ++script_->settles;
  }
  sync_core::Result<std::vector<std::string>> not_in_drive() override {
    const std::lock_guard lock(script_->lock);
    return script_->kept_off;
  }
  void set_session(std::string token) override {
    const std::lock_guard lock(script_->lock);
    script_->sessions.push_back(std::move(token));
  }
  std::uint64_t progress() override { return progress_; }

 private:
  template <class T>
  static T take(std::deque<T>& queue, T fallback) {
    if (queue.empty()) return fallback;
    T next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  std::shared_ptr<EngineScript> script_;
  std::uint64_t progress_ = 0;  // the runner's thread only
};

}  // namespace drive_testing
