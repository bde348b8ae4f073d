/*
 * Checks is_ours with a table of addresses, and the two window hooks through the whole application
 * on the headless double. The hook tests act as the page, by navigating or asking for a window,
 * then read what arrived at the other end: the answers recorded by the fixture's Drive kit, or the
 * calls logged by its fake opener.
 */
#include "src/main_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IsOurs, AcceptsHttpsOnTheServicesDomainOnly) {
  struct Row {
    const char* what;
    const char* web_app;
    const char* url;
    bool ours;
  };
  const Row rows[] = {
      {"the domain itself", "https://mail.velmora.example", "https://velmora.example/x", true},
      {"a host under it, with a port", "https://mail.velmora.example",
       "https://a.b.velmora.example:8443/", true},
      {"only the letters of the domain", "https://mail.velmora.example",
       "https://evilvelmora.example/", false},
      {"plain http", "https://mail.velmora.example", "http://mail.velmora.example/", false},
      {"another scheme", "https://mail.velmora.example", "wss://mail.velmora.example/", false},
      {"another domain", "https://mail.velmora.example", "https://velmora.other/", false},
      {"localhost over http", "https://localhost:8443", "http://localhost:1/", true},
      {"under localhost over https", "https://localhost:8443", "https://x.localhost/", true},
      {"not under localhost", "https://localhost:8443", "http://xlocalhost/", false},
      {"a web app address that does not parse", "not a url", "https://velmora.example/", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The parsed address is dereferenced unchecked, so each row's `url` must parse; only `web_app`
    // may be malformed, as in the last row.
    EXPECT_EQ(is_ours(*base::Url::parse(row.url), row.web_app), row.ours);
  }
}

class MainWindow : public testing::AppFixture {
 protected:
  void SetUp() override { start(); }
};

TEST_F(MainWindow, CatchesTheSignInAnswerAlsoAfterARedirect) {
  const std::string before = main().fake_webview().url();
  EXPECT_FALSE(main().fake_webview().page_navigates("velmora://oauth?code=c&state=s"));
  EXPECT_EQ(main().fake_webview().url(), before);
  // A foreign address may still load in the window, since the hook refuses sign-in answers only.
  EXPECT_TRUE(main().fake_webview().page_navigates("https://elsewhere.example/"));
  // Taken only after the navigations: the recording `answer` callback locks the same mutex, so
  // holding it across page_navigates would block the hook.
  std::lock_guard lock(drive_->mutex);
  EXPECT_THAT(drive_->answers, ElementsAre("velmora://oauth?code=c&state=s"));
}

TEST_F(MainWindow, NewWindowsGoToTheSystemNeverToASecondWindow) {
  for (const char* url : {"https://velmora.example/a", "http://x.example/", "mailto:a@b.example",
                          "tel:+123", "file:///etc/passwd", "velmora://open?url=x", ""}) {
    main().page_opens_window({url, ""});
  }
  // ElementsAre wants exactly these entries in this order, so the last three addresses of the list
  // must leave none. The service's own https address goes out like the foreign one.
  EXPECT_THAT(opener_->log(),
              ElementsAre("open_url https://velmora.example/a", "open_url http://x.example/",
                          "open_url mailto:a@b.example", "open_url tel:+123"));
  EXPECT_EQ(app_->windows().size(), 1u);
}

}  // namespace
}  // namespace velmora
