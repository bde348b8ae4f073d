/*
 * Serves the real clocks through one stateless object, built on the first call and shared by every
 * caller.
 */
#include "base/clock.h"

namespace base {
namespace {

class SystemClock : public Clock {
 public:
  Wall wall() const override { return std::chrono::system_clock::now(); }
  Steady steady() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace base
