// Tests of the plug-ins' Linux services that need the desktop's own parsers and launchers: update
// requests over TLS from loopback, start-at-login entries as GLib reads them, and the default
// handler that opens addresses.
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/gtk/services.h"
#include "platform/gtk/testing/gui_session.h"
#include "platform/services/autostart.h"
#include "platform/services/paths.h"

namespace platform::gtk {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

std::string answer(const std::string& body, const std::string& type = "application/octet-stream") {
  return "HTTP/1.0 200 OK\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

TEST(UpdateFetchGui, TrustsOnlyTheGivenAuthorityAndOnlyHttps) {
  auto server = gui_testing::TlsServer::start(
      {{"latest.json", answer("{}", "application/json")},
       {"moved.json", "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:9/latest.json\r\n"
                      "Content-Length: 0\r\nConnection: close\r\n\r\n"}});
  ASSERT_TRUE(server);
  const std::string url = server->url("localhost", "latest.json");

  auto trusted = make_update_fetch(server->certificate_pem());
  const auto fetched = trusted->get(url, 1024);
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->body, "{}");
  EXPECT_FALSE(trusted->get(url, 1)) << "a body over the limit";

  // The system's authorities do not know the test certificate: TLS is verified.
  EXPECT_FALSE(make_update_fetch()->get(url, 1024));
  EXPECT_FALSE(
      trusted->get("http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json", 1024));
  // Refused for its scheme, before any connection is tried.
  const auto moved = trusted->get(server->url("localhost", "moved.json"), 1024);
  ASSERT_FALSE(moved);
  EXPECT_THAT(moved.error(), ::testing::HasSubstr("protocol"));
}

// A throw-away test key (its secret half was never kept) and its signature of kArtifact.
constexpr const char* kArtifact = "#!/bin/sh\necho new\n";
constexpr const char* kTestPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IHRlc3QgcHVibGljIGtleQpSV1FKQ1FrSkNRa0pDVnNYV0dkMk9WbmR4cE93L0UwcGlvc0"
    "tYaUhsWTI0ZjFNNzM0em5XKzh3UQo=";
constexpr const char* kArtifactSignature =
    "untrusted comment: signature from test key\n"
    "RUQJCQkJCQkJCVN5jRkWUCkmwhzLyL5Y+rXcofQsHVvY/"
    "+zUU23V6n9T0BTZpgcSFE9UtQWRNY3Q9I9f72uGtukOObNByqlJ3AY=\n"
    "trusted comment: timestamp:0\tfile:velmora-0.2.0\n"
    "Mcpc+Pn2lFjUdaZO7BQXP5KroEoNnoSvjUN6yQWqmnjAJOrWlt42B1IKt9sZGoURBvkUfwVnZUmoRoBcO+jeCw==\n";

TEST(UpdateFetchGui, UpdateIsCheckedDownloadedAndInstalledOverTls) {
  const std::string artifact = kArtifact;
  // The manifest names the artifact's address, known only once its server runs: two servers.
  auto files = gui_testing::TlsServer::start({{"velmora-0.2.0", answer(artifact)}});
  ASSERT_TRUE(files);
  nlohmann::json platforms;
  platforms[current_platform_key()] = {{"url", files->url("localhost", "velmora-0.2.0")},
                                       {"signature", kArtifactSignature}};
  platforms["windows-x86_64"] = {{"url", "https://elsewhere.example/setup.exe"},
                                 {"signature", "x"}};
  const std::string manifest =
      nlohmann::json{{"version", "0.2.0"}, {"platforms", platforms}}.dump();
  auto endpoint =
      gui_testing::TlsServer::start({{"latest.json", answer(manifest, "application/json")}});
  ASSERT_TRUE(endpoint);
  // Both servers' certificates are trusted through one bundle.
  auto fetch = make_update_fetch(endpoint->certificate_pem() + files->certificate_pem());

  const auto program = gui_testing::session_folder() / "bin" / "velmora";
  std::filesystem::create_directories(program.parent_path());
  ASSERT_TRUE(write_file_atomically(program, "old", 0755));
  UpdaterConfig config;
  config.endpoints = {endpoint->url("localhost", "latest.json")};
  config.public_key = kTestPublicKey;
  config.current_version = SemVer::parse("0.1.1").value();
  config.staging_folder = gui_testing::session_folder() / "data" / "update";
  config.installed_program = program;
  Updater updater(config, fetch);

  const auto update = updater.check();
  ASSERT_TRUE(update && *update) << (update ? "no update" : update.error().text);
  const auto downloaded = updater.download(**update);
  ASSERT_TRUE(downloaded) << downloaded.error().text;
  ASSERT_TRUE(updater.install(*downloaded));
  EXPECT_EQ(read_small_file(program, 1024).value(), artifact);
}

// A server that keeps sending a byte now and then once held the update thread for ever; every
// request now ends at its deadline, and the part already received is not staged.
TEST(UpdateFetchGui, ATricklingServerIsLeftAtTheDeadline) {
  auto server = gui_testing::TlsServer::start_trickling(
      "HTTP/1.0 200 OK\r\nContent-Length: 100000000\r\n\r\n");
  ASSERT_TRUE(server);
  auto fetch = make_update_fetch(server->certificate_pem(), std::chrono::seconds(2));
  const auto staging = gui_testing::session_folder() / "trickle";
  std::filesystem::create_directories(staging);
  const auto got = fetch->get_to_file(server->url("localhost", "velmora-0.2.0"), staging / "part",
                                      kMaxArtifactBytes);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), ::testing::HasSubstr("Timeout"));
}

// What GLib makes of the Exec line is what the session will run at login.
TEST(AutostartGui, ExecLineReadsBackAsTheSameArguments) {
  const std::vector<std::vector<std::string>> commands = {
      {"/opt/My Apps/velmora", "--hidden"},
      {"/opt/it's \"quoted\"/velmora", "a b", ""},
      {"/opt/$HOME/`id`/velmora", "100%", "%u"},
      {"/opt/back\\slash/velmora", "semi;colon", "tab\there"},
      {"/opt/Zoë/velmora", "x>y|z&w"},
  };
  int index = 0;
  for (const auto& command : commands) {
    SCOPED_TRACE(command[0]);
    DesktopEntry entry;
    entry.name = "Velmora";
    entry.program = command[0];
    entry.arguments.assign(command.begin() + 1, command.end());
    XdgAutostart autostart(gui_testing::session_folder() / ("autostart-" + std::to_string(++index)),
                           "org.velmora.desktop", entry);
    ASSERT_TRUE(autostart.enable());

    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_file(file, autostart.file().c_str(), G_KEY_FILE_NONE, nullptr));
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    // The session expands field codes, where "%%" stands for "%", before it splits the line.
    std::string line = exec;
    for (std::size_t at = 0; (at = line.find("%%", at)) != std::string::npos; ++at)
      line.erase(at, 1);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) << line;
    EXPECT_THAT(std::vector<std::string>(argv, argv + argc), ElementsAreArray(command));
    g_strfreev(argv);
    g_free(exec);
    g_key_file_unref(file);
  }
}

// The default handler gets the address as one argument; nothing in it reaches a shell.
TEST(OpenerGui, AddressReachesTheDefaultHandlerAsOneArgument) {
  const auto home = gui_testing::session_folder();
  const auto record = home / "opened.txt";
  const auto handler = home / "handler.sh";
  {
    std::ofstream script(handler);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".part' && mv '"
           << record.string() << ".part' '" << record.string() << "'\n";
  }
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  const auto applications = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications / "test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/https;inode/directory;\n";
  std::ofstream(std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
      << "inode/directory=test-browser.desktop\n";

  const std::string url = "https://example.org/a?b=$(touch%20pwned)&c=`id`;d";
  ASSERT_TRUE(make_opener()->open_url(url));
  ASSERT_TRUE(gui_testing::iterate_until([&] { return std::filesystem::exists(record); }, 10s));
  EXPECT_EQ(read_small_file(record, 4096).value(), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(home / "pwned"));
  EXPECT_FALSE(make_opener()->open_url("https://example.org/\nsecond"));

  std::filesystem::remove(record);
  const auto folder = home / "Velmora $(id)";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(make_opener()->open_path(folder));
  ASSERT_TRUE(gui_testing::iterate_until([&] { return std::filesystem::exists(record); }, 10s));
  EXPECT_THAT(read_small_file(record, 4096).value(), ::testing::HasSubstr("Velmora"));
  EXPECT_FALSE(std::filesystem::exists(home / "pwned"));
}

}  // namespace
}  // namespace platform::gtk
