// waits: how a sync runner waits on its wake channel — in real time in the product, scripted in
// tests.
#pragma once

#include <chrono>
#include <memory>

#include "src/drive/wake.h"

namespace drive_runner {

// How a runner waits. The product's waits are real time; tests script them and move a clock.
class Waits {
 public:
  virtual ~Waits() = default;
  // Waits for a wake-up at most `most`; true when one came (or the channel was closed).
  virtual bool wait(WakeChannel& channel, std::chrono::milliseconds most) = 0;
  // Sleeps `duration`; only closing the channel cuts it short.
  virtual void sleep(WakeChannel& channel, std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<Waits> real_waits();

}  // namespace drive_runner
