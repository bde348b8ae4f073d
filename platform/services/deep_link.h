// deep_link: links of the application's URL schemes among the arguments of the first start and of
// later starts, and the handler that later links are reported to.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/app.h"

namespace platform {

// The longest argument taken as a link; anything longer is passed over.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// The scheme of `text` in lower case (the letters before the first ":", which must start with a
// letter and hold only letters, digits, "+", "-" and "."); empty when it has none.
std::string scheme_of(std::string_view text);

// The arguments after the first (the program path) whose scheme is one of `schemes` (compared
// without letter case), in order. Arguments from outside the program are passed over when they are
// longer than kMaxLinkBytes, hold control characters or are not valid UTF-8.
std::vector<std::string> scheme_links(const std::vector<std::string>& arguments,
                                      const std::vector<std::string>& schemes);

// The schemes of the deep-link settings of the application context: {"desktop": {"schemes": [...]}}
// (a single text is taken as a list of one). None found: an empty list.
std::vector<std::string> configured_schemes(const nlohmann::json& settings);

// The deep-link plug-in's state: the links of the first start, and the handler of later links.
// Thread-safe; the handler runs on the thread that reports a later start (the main thread).
class DeepLinks {
 public:
  using Handler = std::function<void(const std::vector<std::string>& links)>;

  // `schemes` from the application context.
  explicit DeepLinks(std::vector<std::string> schemes) : schemes_(std::move(schemes)) {}

  // Takes the links among the program's own arguments (the plug-in does this at set-up).
  void first_start(const std::vector<std::string>& arguments);
  // The links the program was started with (possibly none).
  std::vector<std::string> current() const;

  // Sets the handler of later links (replacing an earlier one).
  void on_open_url(Handler handler);

  // Scans a later start's arguments; when they hold links, reports them to the handler. Without a
  // handler the links are dropped.
  void later_start(const std::vector<std::string>& arguments);

  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  const std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::vector<std::string> first_links_;  // guarded by mutex_
  Handler handler_;                       // guarded by mutex_
};

// The deep-link plug-in: takes the first start's links at set-up and reports the links of every
// later start (before the single-instance callback runs).
class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(std::shared_ptr<DeepLinks> links) : links_(std::move(links)) {}
  std::string name() const override { return "deep-link"; }
  Status<> setup(AppHandle& app) override;
  void on_later_start(AppHandle& app, const LaterStart& start) override;

 private:
  std::shared_ptr<DeepLinks> links_;
};

// Adds the plug-in to `builder`, with its DeepLinks as managed state (app.state<DeepLinks>()).
void add_deep_links(Builder& builder, std::vector<std::string> schemes);

}  // namespace platform
