// Time as a dependency: the engine, the watcher and the runner read time only through a Clock, so
// tests move time forwards instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>

namespace base {

class Clock {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Steady = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // The wall-clock time, which file modification times are compared with. Any thread.
  virtual Wall wall() const = 0;
  // A monotonic time for waits and back-off. Any thread.
  virtual Steady steady() const = 0;
};

// The computer's clocks. The object lives for the whole program.
Clock& system_clock();

// A clock that moves only when told; for tests. Any thread may read or advance it.
class ManualClock : public Clock {
 public:
  explicit ManualClock(Wall start = Wall(std::chrono::seconds(1'800'000'000)))
      : wall_(start.time_since_epoch().count()) {}
  Wall wall() const override { return Wall(Wall::duration(wall_.load())); }
  Steady steady() const override { return Steady(Steady::duration(steady_.load())); }
  void advance(std::chrono::nanoseconds by) {
    wall_ += std::chrono::duration_cast<Wall::duration>(by).count();
    steady_ += std::chrono::duration_cast<Steady::duration>(by).count();
  }

 private:
  std::atomic<Wall::rep> wall_;
  std::atomic<Steady::rep> steady_{0};
};

}  // namespace base
