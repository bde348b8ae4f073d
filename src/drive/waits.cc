/*
 * Implements Waits in real time by handing each call to the channel, whose own lock and state
 * decide when it returns.
 */
#include "src/drive/waits.h"

namespace drive_runner {
namespace {

class RealWaits final : public Waits {
 public:
  bool wait(WakeChannel& channel, std::chrono::milliseconds most) override {
    return channel.wait_for(most);
  }
  void sleep(WakeChannel& channel, std::chrono::milliseconds duration) override {
    channel.sleep_unless_closed(duration);
  }
};

}  // namespace

std::shared_ptr<Waits> real_waits() { return std::make_shared<RealWaits>(); }

}  // namespace drive_runner
