// framework_fixture: the application on the headless double with its main window on a page of the
// service, for tests of the framework's page commands.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "src/app_fixture.h"

namespace velmora::testing {

class FrameworkFixture : public AppFixture {
 protected:
  void SetUp() override {
    start();
    main().fake_webview().page_navigates(granted_page("/inbox"));
  }
  // The main window's page calls `key` with `args`.
  platform::Answer call(const std::string& key, const nlohmann::json& args = nlohmann::json::object()) {
    return app_->invoke("main", key, args.dump());
  }
};

}  // namespace velmora::testing
