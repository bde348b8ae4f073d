/*
 * Hands later starts to an application that is already running and checks what the main window
 * shows, what Drive receives and what is written to standard error. Most cases are tables whose
 * rows run one after another against the same window, so the page opened by one row is still there
 * for the next. A refusal is recognised by an unchanged address. The last test calls path_of
 * directly and needs no application.
 */
#include "src/links.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "src/testing/app_fixture.h"

namespace velmora {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kApp = testing::kWebApp;

class Links : public testing::AppFixture {
 protected:
  // Each test of this class begins with a first start already made, since a later start needs a
  // running application to receive it.
  void SetUp() override { start(); }

  // The address the main window shows after `link` was handed over by a later start.
  std::string after_later_start(const std::string& link) {
    // An unchanged address is returned as empty, so a link to the page already shown would look
    // ignored. Accepted links must therefore differ from the page opened before them.
    const std::string before = main().fake_webview().url();
    app_->later_start({{"velmora", link}, "/"});
    return main().fake_webview().url() == before ? "" : main().fake_webview().url();
  }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = folder_ / name;
    // The temporary stream closes here, so the file is complete before its path is used. Binary
    // mode keeps the byte count exact for the size limit.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
};

TEST_F(Links, OpenLinksOpenOnlyTheServicesSignInPages) {
  struct Row {
    const char* what;
    std::string link;
    std::string opens;  // empty: ignored
  };
  const std::string page = kApp + "/users/log-in/x?y=1";
  // Each refused row breaks one rule and otherwise looks right. In the row with two "url"
  // parameters the second is a valid page, so the empty result shows that a refused first address
  // is not replaced by a later one.
  const Row rows[] = {
      {"a sign-in page", "velmora://open?url=" + base::path_segment(page), page},
      {"decoded before parsed",
       "velmora://open?url=https%3A%2F%2Fmail.velmora.example%2Fusers%2Flog-in%2Fa+b",
       kApp + "/users/log-in/a%20b"},
      {"first url parameter only",
       "velmora://open?url=https://other.example/users/log-in/&url=" + page, ""},
      {"a host under the domain", "velmora://open?url=https://velmora.example/users/log-in/z",
       "https://velmora.example/users/log-in/z"},
      {"no final slash", "velmora://open?url=" + kApp + "/users/log-in", ""},
      {"another path", "velmora://open?url=" + kApp + "/inbox", ""},
      {"plain http", "velmora://open?url=http://mail.velmora.example/users/log-in/x", ""},
      {"a foreign address", "velmora://open?url=https://evil.example/users/log-in/x", ""},
      {"only the letters of the domain",
       "velmora://open?url=https://notvelmora.example/users/log-in/x", ""},
      {"host in capitals", "velmora://OPEN?url=" + page, ""},
      {"another host", "velmora://show?url=" + page, ""},
      {"no url parameter", "velmora://open?u=" + page, ""},
      {"an address that does not parse", "velmora://open?url=https://", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(after_later_start(row.link), row.opens);
  }
}

TEST_F(Links, ALaterStartBringsTheHiddenWindowForward) {
  // Hidden and minimized together, the window needs both steps of bring_forward undone; one alone
  // would leave a check failing.
  ASSERT_TRUE(main().hide());
  main().minimize_by_user();
  // "--hidden" matters only to a first start. Here it is just an argument that is not a link file.
  app_->later_start({{"velmora", "--hidden"}, "/"});
  EXPECT_TRUE(*main().is_visible());
  EXPECT_FALSE(*main().is_minimized());
  // Focus has to be the last operation, after the window is restored and shown.
  EXPECT_EQ(main().log().back(), "set_focus");
}

// The desktop entry's "Quit", for a desktop without a tray host.
TEST_F(Links, ALaterStartAskingToQuitEndsTheApplicationWithoutShowingIt) {
  ASSERT_TRUE(main().hide());
  // An unchanged log length proves that no window operation was logged, which a check of
  // visibility alone would not.
  const std::size_t before = main().log().size();
  app_->later_start({{"velmora", "--quit"}, "/"});
  EXPECT_EQ(main().log().size(), before);  // not brought forward
  app_->run_pending();
  EXPECT_TRUE(app_->ended());
  EXPECT_EQ(app_->exit_code(), 0);
}

TEST_F(Links, QuitIsComparedWholeAndWithCase) {
  ASSERT_TRUE(main().hide());
  // All three are near misses: other case, a tail, and no dashes. The visible window at the end
  // shows that the start was handled as an ordinary one.
  app_->later_start({{"velmora", "--Quit", "--quit=1", "quit"}, "/"});
  app_->run_pending();
  EXPECT_FALSE(app_->ended());
  EXPECT_TRUE(*main().is_visible());
}

TEST_F(Links, AFailingWindowOperationDoesNotStopTheOthers) {
  // unminimize comes before show in bring_forward, so a visible window proves that the failure did
  // not end the sequence.
  main().fail_next("unminimize");
  ASSERT_TRUE(main().hide());
  app_->later_start({{"velmora"}, "/"});
  EXPECT_TRUE(*main().is_visible());
}

TEST_F(Links, SignInAnswersOfLaterStartsGoToDrive) {
  app_->later_start({{"velmora", "velmora://oauth?code=c1&state=s1"}, "/"});
  std::lock_guard lock(drive_->mutex);
  // Exactly one answer is required, with its text unchanged, so a link delivered twice would fail
  // here.
  EXPECT_THAT(drive_->answers, ElementsAre("velmora://oauth?code=c1&state=s1"));
}

TEST_F(Links, LinkFilesOpenOnlyDocumentsOfTheService) {
  struct Row {
    const char* what;
    std::string name;
    std::string bytes;
    std::string opens;  // empty: refused
  };
  const auto file = [](const std::string& url) {
    return R"({"app":"velmora","id":"i","kind":"doc","url":")" + url + "\"}\n";
  };
  const std::string padded_at_limit = [&] {
    std::string text = file(kApp + "/docs/a");
    // The last two bytes are the closing brace and the line break, so the spaces go in before the
    // brace and the JSON stays valid. A text of n bytes gets 4096 - n spaces and ends at exactly
    // 4096.
    text.insert(text.size() - 2, std::string(kMaxLinkFileBytes - text.size(), ' '));
    return text;
  }();
  // The row at the limit opens "/docs/a" again, which is noticed only because the row before it
  // left "/sheets/c" in the window. One more space after it gives 4097 bytes of valid JSON, so
  // size alone can be the reason for that refusal.
  const Row rows[] = {
      {"a document", "a.velmoradoc", file(kApp + "/docs/a"), kApp + "/docs/a"},
      {"any kind's path with any extension", "b.velmoradoc", file(kApp + "/slides/b"),
       kApp + "/slides/b"},
      {"a sheet", "c.velmorasheet", file(kApp + "/sheets/c"), kApp + "/sheets/c"},
      {"exactly the limit", "d.velmoraslides", padded_at_limit, kApp + "/docs/a"},
      {"one byte over the limit", "e.velmoradoc", padded_at_limit + " ", ""},
      {"extension in capitals", "f.VELMORADOC", file(kApp + "/docs/f"), ""},
      {"not JSON", "g.velmoradoc", "url=" + kApp + "/docs/g", ""},
      {"an array", "h.velmoradoc", "[\"" + kApp + "/docs/h\"]", ""},
      {"a number for url", "i.velmoradoc", R"({"url": 5})", ""},
      {"a foreign address", "j.velmoradoc", file("https://evil.example/docs/j"), ""},
      {"another path", "k.velmoradoc", file(kApp + "/inbox"), ""},
      {"plain http", "l.velmoradoc", file("http://mail.velmora.example/docs/l"), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string before = main().fake_webview().url();
    const auto path = write(row.name, row.bytes);
    app_->later_start({{"velmora", path.string()}, "/"});
    const std::string now = main().fake_webview().url();
    EXPECT_EQ(now == before ? "" : now, row.opens);
  }
}

TEST_F(Links, LinkFilesThatAreNotRegularFilesAreRefusedWithoutReading) {
  std::filesystem::create_directory(folder_ / "folder.velmoradoc");
  // The link leads to a device that never ends, so reading it without a check of its type or a
  // limit would not return.
  std::filesystem::create_symlink("/dev/zero", folder_ / "device.velmoradoc");
  ASSERT_EQ(::mkfifo((folder_ / "pipe.velmoradoc").c_str(), 0600), 0);  // would block a reader
  for (const char* name :
       {"folder.velmoradoc", "device.velmoradoc", "pipe.velmoradoc", "missing.velmoradoc"}) {
    SCOPED_TRACE(name);
    // link_target is called directly to see the refusal itself. The flag must be false: these
    // names have the right extension, and it is the file behind them that fails.
    auto target = link_target(folder_ / name, kApp);
    ASSERT_FALSE(target);
    EXPECT_FALSE(target.error().not_link_file);
  }
}

TEST_F(Links, EachRefusalLeavesOneLineWithoutTheLinksSecrets) {
  // The update thread's own line comes first, before anything is captured.
  ASSERT_TRUE(app_->run_until([&] { return *update_waits_ > 0; }));
  std::filesystem::create_directory(folder_ / "folder.velmoradoc");
  // 4097 spaces are not JSON either, so the expected "it is too large" also shows that the size is
  // judged before the content.
  write("big.velmoradoc", std::string(kMaxLinkFileBytes + 1, ' '));
  struct Row {
    const char* what;
    std::string argument;
    std::string line;  // empty: passed over without a line
  };
  // The "token" link is not taken by Drive and falls through to the open links, whose message must
  // not repeat its code.
  const Row rows[] = {
      {"a foreign address", "velmora://open?url=https://evil.example/users/log-in/x",
       "Ignored an open link to an address outside the service's sign-in pages\n"},
      {"a link file that is a folder", (folder_ / "folder.velmoradoc").string(),
       "Ignored the link file " + (folder_ / "folder.velmoradoc").string() +
           ": it is not a regular file\n"},
      {"a huge link file", (folder_ / "big.velmoradoc").string(),
       "Ignored the link file " + (folder_ / "big.velmoradoc").string() + ": it is too large\n"},
      {"a first-start sign-in answer", "velmora://token?code=secret-code",
       "Ignored a link that is not an open link\n"},
      {"an argument that is no link file", "--hidden", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ::testing::internal::CaptureStderr();
    app_->later_start({{"velmora", row.argument}, "/"});
    // The whole output is compared, so a second line fails the row, for example one from trying a
    // link as a link file as well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line);
  }
}

TEST_F(Links, RelativeArgumentsOfALaterStartUseThatStartsFolder) {
  std::filesystem::create_directory(folder_ / "there");
  // This file holds nothing but "url", which is the one member that link_target reads.
  write("there/x.velmoradoc", R"({"url":")" + kApp + "/docs/x\"}");
  // The file exists only under "there", so resolving the name against the running program's own
  // folder would not find it.
  app_->later_start({{"velmora", "x.velmoradoc"}, (folder_ / "there").string()});
  EXPECT_EQ(main().fake_webview().url(), kApp + "/docs/x");
}

TEST(PathOf, TurnsArgumentsIntoPaths) {
  struct Row {
    const char* what;
    const char* argument;
    const char* path;
  };
  // The last row shows what becomes of a link in this function: it is no file address, so it is
  // joined like a relative path. Its file name, "open?url=x", has no extension, and link_target
  // then passes it over.
  const Row rows[] = {
      {"a file address", "file:///home/u/My%20drive/a.velmoradoc", "/home/u/My drive/a.velmoradoc"},
      {"a file address on localhost", "file://localhost/tmp/b", "/tmp/b"},
      {"a relative path", "c.velmoradoc", "/work/c.velmoradoc"},
      {"an absolute path", "/tmp/d.velmoradoc", "/tmp/d.velmoradoc"},
      {"a link", "velmora://open?url=x", "/work/velmora://open?url=x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(path_of(row.argument, "/work"), std::filesystem::path(row.path));
  }
}

}  // namespace
}  // namespace velmora
