// framework_fixture: the application over the headless double with its main window on a page the
// grants admit, for the tests of the framework's page commands: calls from that page, and what the
// page's callbacks were handed since.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/page_events.h"
#include "src/app_fixture.h"

namespace velmora::testing {

inline constexpr char kForeignPage[] = "https://elsewhere.example/inbox";

class FrameworkFixture : public AppFixture {
 protected:
  void SetUp() override {
    start();
    main().fake_webview().page_navigates(granted_page("/inbox"));
  }
  platform::Answer call(const std::string& key, const nlohmann::json& args = nlohmann::json::object()) {
    return app_->invoke("main", key, args.dump());
  }
  // The value `key` answers; fails the test on an error.
  nlohmann::json ok(const std::string& key, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = call(key, args);
    EXPECT_TRUE(answer) << key << ": " << answer.error();
    return answer ? *answer : nlohmann::json();
  }
  // The page listens to `event` with its callback `handler`; the listener's id.
  nlohmann::json listen(const std::string& event, std::uint32_t handler = 7) {
    return ok("plugin:event|listen", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}});
  }
  // What the main page's callbacks were handed, in order: [handler, value] each.
  std::vector<nlohmann::json> handed() {
    std::vector<nlohmann::json> out;
    constexpr std::string_view kRun = "__runCallback(";
    for (const std::string& script : main().fake_webview().scripts_run()) {
      const std::size_t at = script.find(kRun);
      if (at == std::string::npos) continue;
      const std::size_t comma = script.find(", ", at);
      const std::size_t end = script.rfind("); })();");
      out.push_back({std::stoul(script.substr(at + kRun.size(), comma - at - kRun.size())),
                     nlohmann::json::parse(script.substr(comma + 2, end - comma - 2))});
    }
    return out;
  }
  // The payloads of `event` the main page heard.
  std::vector<nlohmann::json> heard(const std::string& event) {
    std::vector<nlohmann::json> out;
    for (const auto& each : handed())
      if (each[1]["event"] == event) out.push_back(each[1]["payload"]);
    return out;
  }
};

// The refusal of a bad argument, as the page reads it.
inline std::string bad_arg_text(std::string_view name, std::string_view command, std::string_view expected) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected);
}

}  // namespace velmora::testing
