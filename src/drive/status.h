// status: the one status line of Drive, made of the lines of every workspace's runner and read by
// the page command drive_status.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

// The status line: its text and whether it asks the user to look (items kept off Drive).
struct Line {
  std::string text;
  bool attention = false;
  bool operator==(const Line&) const = default;
};

// How one workspace stands, worst last: up to date; syncing or holding something back that it will
// send; a problem (kept-off items, no connection, a failure).
enum class Standing { Calm, Busy, Trouble };

// The shared status of Drive: one line per workspace, and the line shown is that of the workspace
// that stands worst (among equals, the one written last), so that one workspace's calm never
// hides another's problem or work. Empty text and no attention while no workspace has written.
// Shared ownership (std::shared_ptr), registered as managed state at start-up. Any thread; the
// lock is held only to copy or replace a line.
class DriveStatus {
 public:
  Line get() const {
    const std::lock_guard lock(lock_);
    const Slot* shown = nullptr;
    for (const auto& [workspace, slot] : slots_)
      if (shown == nullptr || slot.standing > shown->standing ||
          (slot.standing == shown->standing && slot.written > shown->written))
        shown = &slot;
    return shown != nullptr ? shown->line : Line{};
  }
  // Replaces the line of `workspace` (its origin).
  void put(std::string_view workspace, Line line, Standing standing) {
    const std::lock_guard lock(lock_);
    slots_[std::string(workspace)] = Slot{std::move(line), standing, ++writes_};
  }
  // Replaces the text of `workspace`'s line with a calm one only when that line has no attention;
  // true when it did.
  bool put_unless_attention(std::string_view workspace, std::string text) {
    const std::lock_guard lock(lock_);
    const auto found = slots_.find(workspace);
    if (found != slots_.end() && found->second.line.attention) return false;
    slots_[std::string(workspace)] = Slot{Line{std::move(text), false}, Standing::Calm, ++writes_};
    return true;
  }
  // Forgets the line of `workspace`: it is no longer connected.
  void drop(std::string_view workspace) {
    const std::lock_guard lock(lock_);
    const auto found = slots_.find(workspace);
    if (found != slots_.end()) slots_.erase(found);
  }

 private:
  struct Slot {
    Line line;
    Standing standing = Standing::Calm;
    std::uint64_t written = 0;  // the order of writes
  };
  mutable std::mutex lock_;
  std::map<std::string, Slot, std::less<>> slots_;  // by workspace; guarded by lock_
  std::uint64_t writes_ = 0;                        // guarded by lock_
};
