/*
 * Checks the built context against the manifests, the grant table and the embedded data. The grant
 * tests share one authority for fixed domains, so their results do not depend on the domains of
 * this build; the development-domain test makes its own. The context tests build the real record,
 * on the context thread or directly. The death tests run the wrapper's two failure paths in a
 * child process, where the exit code and the text on standard error can be observed.
 */
#include "config/context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "base/fatal.h"

namespace config {
namespace {

using ::testing::ElementsAre;

// The grants of the production table, whatever this build is configured for.
const platform::CommandAuthority& production_authority() {
  // Built on first use and then shared; it is const, so no test can alter it for another.
  static const platform::CommandAuthority authority(
      make_manifests(), make_grant_table("velmora.example", "velmora-mail.example"));
  return authority;
}

// Turns a manifest name and a command into a key of the grant table: "core:window" and "title"
// give "plugin:window|title", "opener" and "open_url" give "plugin:opener|open_url", and a command
// of "__app-acl__" stays bare, as in "drive_connect".
std::string key_of(std::string_view manifest, const std::string& command) {
  if (manifest == "__app-acl__") return command;
  const std::string_view part = manifest.starts_with("core:") ? manifest.substr(5) : manifest;
  return "plugin:" + std::string(part) + "|" + command;
}

// The commands a manifest's permission identifiers allow.
std::set<std::string> allowed_by(const platform::Manifests& manifests, const std::string& manifest,
                                 const std::vector<std::string>& permissions) {
  std::set<std::string> keys;
  for (const std::string& identifier : permissions) {
    // at() throws on an unknown manifest or permission, so a misspelt identifier fails the test
    // instead of yielding an empty set.
    const auto& entry = manifests.at(manifest).permissions.at(identifier);
    for (const std::string& command : entry.allowed_commands)
      keys.insert(key_of(manifest, command));
  }
  return keys;
}

// Derives the expected keys from the manifests and compares them with the hand-written list in
// grants.cc. The parts are 92 core keys, 17 for notifications, 1 for the opener, 3 for the window
// and 3 of the application's own, 116 in all. A set drops repeats, so that total also shows that
// no part overlaps another.
TEST(GrantTable, KeysFollowFromTheManifests) {
  const platform::Manifests manifests = make_manifests();
  std::set<std::string> derived;
  // The core default set, through the default sets of the nine core parts.
  for (const std::string& member : manifests.at("core").default_set->members) {
    // Cuts at the last colon, so a member "core:window:x" leads to the manifest "core:window".
    const std::string part = member.substr(0, member.rfind(':'));
    const auto from_part = allowed_by(manifests, part, manifests.at(part).default_set->members);
    derived.insert(from_part.begin(), from_part.end());
  }
  EXPECT_EQ(derived.size(), 92u);
  // Every notification command, the opener's open-URL command and three window commands.
  for (const auto& [identifier, entry] : manifests.at("notification").permissions) {
    for (const std::string& command : entry.allowed_commands) {
      derived.insert(key_of("notification", command));
    }
  }
  const auto opener = allowed_by(manifests, "opener", {"allow-open-url"});
  const auto window =
      allowed_by(manifests, "core:window",
                 {"allow-request-user-attention", "allow-set-badge-count", "allow-start-dragging"});
  const auto own = allowed_by(manifests, "__app-acl__",
                              {"allow-drive-connect", "allow-drive-forget", "allow-drive-status"});
  for (const auto* more : {&opener, &window, &own}) derived.insert(more->begin(), more->end());

  std::set<std::string> granted;
  for (const auto& [key, grants] : production_authority().table().allowed_commands) {
    granted.insert(key);
    // One grant for the application's own pages and two for each of the two domains; the one
    // without a remote origin must come first.
    EXPECT_EQ(grants.size(), 5u) << key;
    EXPECT_FALSE(grants.front().remote.has_value()) << key;
  }
  EXPECT_EQ(granted.size(), 116u);
  // The size alone would miss one key swapped for another; comparing the sets does not.
  EXPECT_EQ(granted, derived);
  EXPECT_EQ(production_authority().table().allowed_commands.begin()->first, "drive_connect");
  EXPECT_EQ(production_authority().table().allowed_commands.rbegin()->first, "plugin:window|title");
}

// A grant has to match in key, window label and page origin at once. Each refused row spoils one
// of the three and leaves the others valid, so a failure points to the part of the check that went
// wrong.
TEST(GrantTable, AdmitsOnlyMainWithOwnPagesAndServicePages) {
  struct Row {
    const char* what;
    const char* key;
    const char* window;
    // Empty for one of the application's own pages.
    std::optional<std::string> url;
    bool admitted;
  };
  const std::optional<std::string> local;
  // What stands before an @ in the authority part is user information, so the "user information
  // trick" row really has the host evil.test. The row after it has a granted host and is still
  // refused for carrying such a part. The "deeper subdomain" row shows that the wildcard covers
  // more than one label.
  const Row rows[] = {
      {"own page in main", "drive_connect", "main", local, true},
      {"own page in another window", "drive_connect", "other", local, false},
      {"window label case", "drive_status", "Main", local, false},
      {"primary domain's web app", "drive_status", "main", "https://mail.velmora.example/drive?x#y",
       true},
      {"primary domain itself", "drive_status", "main", "https://velmora.example/", true},
      {"deeper subdomain", "plugin:opener|open_url", "main", "https://a.b.velmora.example/", true},
      {"second domain itself", "drive_status", "main", "https://velmora-mail.example/x", true},
      {"second domain's subdomain", "drive_status", "main", "https://app.velmora-mail.example/",
       true},
      {"service page in another window", "drive_status", "other", "https://velmora.example/",
       false},
      {"plain http", "drive_status", "main", "http://mail.velmora.example/", false},
      {"another port", "drive_status", "main", "https://velmora.example:8443/", false},
      {"other host", "drive_status", "main", "https://evil.test/", false},
      {"look-alike suffix", "drive_status", "main", "https://velmora.example.evil.test/", false},
      {"look-alike prefix", "drive_status", "main", "https://evilvelmora.example/", false},
      {"user information trick", "drive_status", "main", "https://velmora.example@evil.test/",
       false},
      {"user information on the domain", "drive_status", "main", "https://u@velmora.example/",
       false},
      {"unknown key", "drive_delete", "main", local, false},
      {"key in upper case", "DRIVE_STATUS", "main", local, false},
      {"in a core manifest but not granted", "plugin:app|exit", "main", local, false},
      {"window close not granted", "plugin:window|close", "main", "https://velmora.example/",
       false},
      {"reveal not granted", "plugin:opener|reveal_item_in_dir", "main", local, false},
      {"granted window command", "plugin:window|set_badge_count", "main",
       "https://velmora.example/", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // An admitted call gives no value. A refusal gives the same text whether the key, the window
    // or the origin was wrong.
    const auto refusal = production_authority().check(row.key, {row.window, row.window, row.url});
    if (row.admitted) {
      EXPECT_EQ(refusal, std::nullopt);
    } else {
      EXPECT_EQ(refusal, "Command " + std::string(row.key) + " not allowed by ACL");
    }
  }
}

// The scope is a second check beside the grant of the open-URL command: it limits which addresses
// may be opened. The refused list includes the program's own velmora scheme and a text with no
// scheme at all.
TEST(GrantTable, OpenerScopeTakesMailPhoneAndWebAddresses) {
  const auto& authority = production_authority();
  for (const char* url :
       {"mailto:a@b.example", "tel:+4930123", "http://x.example/", "https://y.example/p"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(authority.opener_allows(url));
  }
  for (const char* url :
       {"file:///etc/passwd", "velmora://open?url=x", "javascript:alert(1)", "ftp://h/", "x"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(authority.opener_allows(url));
  }
  EXPECT_EQ(authority.table().global_scopes.size(), 1u);
  EXPECT_TRUE(authority.table().denied_commands.empty());
  EXPECT_TRUE(authority.table().command_scopes.empty());
  EXPECT_TRUE(authority.table().has_app_manifest);
}

// The port is part of the origin: with "localhost:8443" granted, an https address without a port
// means 443 and is refused. The authority gets no manifests here, which shows that the check is
// answered from the table.
TEST(GrantTable, DevelopmentDomainsAdmitTheirPortAlone) {
  const platform::CommandAuthority authority(
      {}, make_grant_table("localhost:8443", "velmora.localhost:8443"));
  const auto admitted = [&](const char* url) {
    return !authority.check("drive_status", {"main", "main", url}).has_value();
  };
  EXPECT_TRUE(admitted("https://localhost:8443/drive"));
  // Admitted through the wildcard made from the second domain, "*.velmora.localhost:8443".
  EXPECT_TRUE(admitted("https://app.velmora.localhost:8443/"));
  EXPECT_FALSE(admitted("https://localhost/"));
  EXPECT_FALSE(admitted("https://localhost:9000/"));
  EXPECT_FALSE(admitted("http://localhost:8443/"));
}

// The counts pin the manifests as a whole, so a permission added or dropped shows up even when no
// grant uses it.
TEST(Manifests, HoldTheirCommandsAndDefaultSets) {
  const platform::Manifests manifests = make_manifests();
  EXPECT_EQ(manifests.size(), 17u);
  // An underscore sorts before the lower-case letters, which puts this manifest first.
  EXPECT_EQ(manifests.begin()->first, "__app-acl__");
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : manifests) permissions += manifest.permissions.size();
  EXPECT_EQ(permissions, 405u);
  EXPECT_FALSE(manifests.at("__app-acl__").default_set.has_value());
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  const auto& is_enabled = manifests.at("core:window").permissions.at("allow-is-enabled");
  EXPECT_THAT(is_enabled.allowed_commands, ElementsAre("is_enabled"));
  const auto& opener = manifests.at("opener");
  EXPECT_EQ(opener.permissions.begin()->first, "allow-default-urls");
  // Ties the scope in the grant table to the one in the manifest, so that neither changes without
  // the other.
  EXPECT_EQ(opener.permissions.at("allow-default-urls").allowed_scope,
            production_authority().table().global_scopes.at("opener").allowed);
}

// Runs the start-up path itself, thread included. The icon's 32 × 32 pixels take four bytes each,
// 4096 in all.
TEST(Context, BuildsTheWholeRecord) {
  const AppContext context = build_on_context_thread();
  EXPECT_EQ(context.package.name, "Velmora");
  EXPECT_EQ(context.package.version, platform::SemVer::parse("0.1.1"));
  EXPECT_TRUE(context.package.version.pre_release.empty());
  EXPECT_TRUE(context.package.version.build.empty());
  EXPECT_EQ(context.package.authors, "");
  EXPECT_FALSE(context.app_icon.has_value());
  EXPECT_FALSE(context.tray_image.has_value());
  ASSERT_TRUE(context.window_icon.has_value());
  EXPECT_EQ(context.window_icon->width, 32u);
  EXPECT_EQ(context.window_icon->rgba.size(), 32u * 32u * 4u);
  ASSERT_TRUE(context.page_scripts.has_value());
  EXPECT_EQ(context.page_scripts->size(), 7u);
  EXPECT_EQ(context.authority.table().allowed_commands.size(), 116u);

  EXPECT_THAT(context.assets->list(), ElementsAre("/index.html"));
  EXPECT_EQ(context.assets->get("/index.html"),
            "<!doctype html><meta charset=\"utf-8\"><title>Velmora</title>\n");
  EXPECT_EQ(context.assets->get("/other.html"), std::nullopt);
  EXPECT_TRUE(context.assets->global_csp_hashes().empty());
}

// Builds the context on the test's own thread. "/" must give the same page as "/index.html", while
// "/../index.html" gives none, because it is not normalised into a known path.
TEST(Context, HandsTheFrameworkItsPagesAndGrantCheck) {
  const auto context = std::make_shared<const AppContext>(build_context(embedded_pages()));
  const platform::PageSource pages = page_source_of(context);
  for (const char* path : {"/index.html", "/"}) {
    SCOPED_TRACE(path);
    const auto page = pages(path);
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->bytes, *context->assets->get("/index.html"));
    EXPECT_EQ(page->mime_type, "text/html; charset=utf-8");
  }
  EXPECT_EQ(pages("/../index.html"), std::nullopt);

  const platform::Admission admission = admission_of(context);
  EXPECT_EQ(admission({"drive_status", "{}", "main", "main", std::nullopt}), std::nullopt);
  EXPECT_EQ(admission({"drive_status", "{}", "main", "main", "https://evil.test/"}),
            "Command drive_status not allowed by ACL");
}

TEST(Context, ConfigurationCarriesThePluginSettings) {
  const ContextConfig config = make_config();
  EXPECT_EQ(config.identifier, "org.velmora.desktop");
  EXPECT_TRUE(config.app.windows.empty());
  EXPECT_EQ(config.plugins.size(), 2u);
  EXPECT_EQ(config.plugins.at("deep-link").dump(), R"({"desktop":{"schemes":["velmora"]}})");
  const nlohmann::json& updater = config.plugins.at("updater");
  EXPECT_EQ(updater.at("endpoints").at(0), update_endpoint());
  // The domain comes from the build settings, so only the fixed start and end of the address are
  // checked.
  EXPECT_TRUE(update_endpoint().starts_with("https://"));
  EXPECT_TRUE(update_endpoint().ends_with("/desktop/latest.json"));
  // Checks the length alone, which catches a key that was cut short but not one with a changed
  // character.
  EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  EXPECT_EQ(updater.at("windows").at("installMode"), "passive");
}

TEST(ContextThreadDeathTest, FailureEndsTheProcessWithCode101) {
  // This style runs the test anew in a fresh process instead of going on from a plain fork, which
  // matters because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(build_on_context_thread([]() -> AppContext { base::fatal("a version that parses"); }),
              ::testing::ExitedWithCode(101), "expected a version that parses");
}

// With the address space capped just above what the process uses, an 8 MiB stack cannot be mapped.
TEST(ContextThreadDeathTest, ThreadThatCannotBeCreatedStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto cap_address_space = [] {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The first number in statm is the mapped size in pages. With 2000 pages of 4096 bytes the cap
    // is 8192000 + 4194304 = 12386304 bytes, which leaves 4 MiB, half of what the stack needs.
    const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{4} << 20);
    const rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
  };
  // The cap is set inside the statement so that it binds the child process alone. The builder
  // would fail with a different text, so a match shows that it never ran.
  EXPECT_EXIT(
      {
        cap_address_space();
        build_on_context_thread([]() -> AppContext { base::fatal("no thread to run on"); });
      },
      ::testing::ExitedWithCode(101), "^unable to create thread with 8MiB stack: .+\n$");
}

}  // namespace
}  // namespace config
