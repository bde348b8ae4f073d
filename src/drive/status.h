// status: the one status line of Drive, shared by every workspace's runner and read by the
// page command drive_status.
#pragma once

#include <mutex>
#include <string>

// The status line: its text and whether it asks the user to look (items kept off Drive).
struct Line {
  std::string text;
  bool attention = false;
  bool operator==(const Line&) const = default;
};

// The shared status of Drive: empty text and no attention at start; the last write wins. Shared
// ownership (std::shared_ptr), registered as managed state at start-up. Any thread; the lock is
// held only to copy or replace the line.
class DriveStatus {
 public:
  Line get() const {
    const std::lock_guard lock(lock_);
    return line_;
  }
  void put(Line line) {
    const std::lock_guard lock(lock_);
    line_ = std::move(line);
  }
  // Replaces the text only when the line has no attention; true when it did.
  bool put_unless_attention(std::string text) {
    const std::lock_guard lock(lock_);
    if (line_.attention) return false;
    line_.text = std::move(text);
    return true;
  }

 private:
  mutable std::mutex lock_;
  Line line_;  // guarded by lock_
};
