// The runners' status and notification operations and kit.
#include "src/drive/runner.h"

#include <thread>

#include "base/fatal.h"
#include "base/url.h"
#include "src/drive/drive.h"
#include "src/drive/folders.h"
#include "src/drive/mirror_engine.h"

namespace drive_runner {
namespace {

namespace fs = std::filesystem;

// The runner's hold on its change listener. Dropping it stops the listener and waits, a bounded
// time, for its thread to return, so that a runner that has ended leaves no thread of its own
// behind in the middle of a connection (one could still be inside the TLS library at exit).
class Listening {
 public:
  explicit Listening(sync_core::listen::Listener listener) : listener_(std::move(listener)) {}
  ~Listening() {
    listener_.stop();
    // A connection attempt notices the stop within its deadline of a few seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!listener_.ended() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  sync_core::listen::Listener listener_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

void release_folder(const Kit& kit, std::string_view origin) {
  if (kit.release && !kit.top_folder.empty()) kit.release(folder_for(kit.top_folder, origin));
}

// ---------------------------------------------------------------------------------------------

void set(DriveStatus& status, std::string_view origin, std::string text) {
  status.put(origin, Line{std::move(text), false}, Standing::Trouble);
}

void busy(DriveStatus& status, std::string_view origin, std::string text) {
  status.put(origin, Line{std::move(text), false}, Standing::Busy);
}

std::string more_like_it(const std::vector<std::string>& texts) {
  if (texts.size() < 2) return texts.empty() ? std::string() : texts.front();
  return texts.front() + " And " + std::to_string(texts.size() - 1) + " more like it.";
}

Line settled_line(const std::vector<std::string>& kept_off) {
  if (kept_off.empty()) return Line{"Drive is up to date", false};
  return Line{more_like_it(kept_off), true};
}

void settled(DriveStatus& status, std::string_view origin, Engine& engine, bool done) {
  auto listed = engine.not_in_drive();
  Line line = settled_line(listed ? *listed : std::vector<std::string>{});
  if (line.attention) return status.put(origin, std::move(line), Standing::Trouble);
  if (!done) return busy(status, origin, "Syncing\u2026");
  status.put(origin, std::move(line), Standing::Calm);
}

void notify(std::shared_ptr<platform::Notifier> notifier, std::string title, std::string body) {
  // One sender for the whole program, so notifications keep their order across runners; never
  // freed, as its thread outlives every runner.
  static auto* const sender = new platform::NotificationSender();
  sender->send(std::move(notifier),
               platform::Notification{std::move(title), std::move(body), {}, {}});
}

void notify(const platform::AppHandle& app, std::string title, std::string body) {
  auto notifier = app.state<platform::Notifier>();
  if (!notifier) base::fatal("the notifications");
  notify(std::move(notifier), std::move(title), std::move(body));
}

// ---------------------------------------------------------------------------------------------

Kit product_kit(const platform::AppHandle& app, sync_core::http::Tls tls) {
  auto secrets = app.state<platform::SecretStore>();
  if (!secrets) base::fatal("the credential store");
  auto notifier = app.state<platform::Notifier>();
  if (!notifier) base::fatal("the notifications");
  return product_kit(std::move(secrets), std::move(notifier), std::move(tls));
}

Kit product_kit(std::shared_ptr<platform::SecretStore> secrets,
                std::shared_ptr<platform::Notifier> notifier, sync_core::http::Tls tls) {
  Kit kit;
  kit.secrets = std::move(secrets);
  kit.notifier = std::move(notifier);
  // The computer's clocks live for the whole program; the kit only borrows them.
  kit.clock = std::shared_ptr<base::Clock>(&base::system_clock(), [](base::Clock*) {});
  kit.waits = real_waits();
  kit.tls = tls;
  kit.session_start = [secrets = kit.secrets, tls](std::string_view origin) {
    return drive::engine_session(*secrets, origin, tls);
  };
  kit.listen = [tls](const std::string& base,
                     std::shared_ptr<sync_core::listen::SessionToken> token,
                     std::function<void()> wake) -> Running {
    sync_core::listen::Options options;
    options.tls = tls;
    return std::make_shared<Listening>(
        sync_core::listen::listen(base, std::move(token), std::move(wake), options));
  };
  kit.make_engine = [tls](EngineKit engine_kit) { return make_engine(std::move(engine_kit), tls); };
  kit.watch = watch_folder;
  kit.release = [](const fs::path& folder) { sync_core::mirror::release(folder.string()); };
  kit.device_name = [] { return drive::device_name(); };
  kit.top_folder = top_folder();
  return kit;
}

std::shared_ptr<const Kit> kit_of(const platform::AppHandle& app) {
  if (auto kit = app.state<Kit>()) return kit;
  return std::make_shared<const Kit>(product_kit(app));
}

}  // namespace drive_runner
