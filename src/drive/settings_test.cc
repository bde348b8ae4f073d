// The settings file's exact bytes and strict reading, its load-change-save sequences under
// concurrency and damage, and the credential-store entries.
#include "src/drive/drive.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/plugins.h"
#include "platform/fake/temp_folder.h"

namespace drive {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;

// Reads the whole file in binary, so the comparisons see its exact bytes. A file that can't be
// opened gives an empty string, the same as an empty file.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the parent folders first, since a test may call this before any save has made the data
// folder. An existing file is truncated, and the temporary stream closes at the end of its
// statement, so the bytes are in place when the next call reads them.
void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Each test runs on its own instance, so files and secrets never carry over from one test to
// another. Within a test they persist, and loops that need a fresh start must clear them.
class SettingsTest : public testing::Test {
 protected:
  // The fixture only names this folder and doesn't create it, so the first save in a test also
  // exercises making it.
  fs::path dir() const { return temp_ / "data" / "org.velmora.desktop"; }
  fs::path file() const { return settings_file(dir()); }

  platform::fake::TempFolder temp_;
  platform::fake::FakeSecretStore secrets_;
};

// Pins the layout byte for byte: two-space indent, an empty list on one line and no newline at the
// end of the file.
TEST_F(SettingsTest, WritesTheExactBytes) {
  ASSERT_TRUE(save(dir(), Config{}));
  EXPECT_EQ(read(file()), "{\n  \"workspaces\": []\n}");

  // One entry has no user and must be written with an explicit null rather than without the key.
  // The other holds quotes, which are escaped, and a non-ASCII letter, which stays as UTF-8
  // because dump is told not to force ASCII.
  ASSERT_TRUE(save(dir(), Config{{{"https://a.example", std::nullopt},
                                  {"https://b.example", "u-\"1\"\u00e9"}}}));
  EXPECT_EQ(read(file()), "{\n"
                          "  \"workspaces\": [\n"
                          "    {\n"
                          "      \"origin\": \"https://a.example\",\n"
                          "      \"user_id\": null\n"
                          "    },\n"
                          "    {\n"
                          "      \"origin\": \"https://b.example\",\n"
                          "      \"user_id\": \"u-\\\"1\\\"\u00e9\"\n"
                          "    }\n"
                          "  ]\n"
                          "}");
  EXPECT_EQ(load(dir()).workspaces.size(), 2u);
}

TEST_F(SettingsTest, DataFolderAndFileAreOwnerOnly) {
  ASSERT_TRUE(save(dir(), Config{}));
  struct stat info {};
  ASSERT_EQ(::stat(dir().c_str(), &info), 0);
  // The mask drops the file-type bits that st_mode also carries and leaves the permission bits to
  // compare.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Nothing but the settings is left behind by the replacing write.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

// Calls parse directly because load turns a refusal into an empty Config. Here the two differ: an
// empty list is a valid Config{}, while refused text is nullopt.
TEST_F(SettingsTest, ReadsStrictly) {
  struct Row {
    const char* what;
    std::string text;
    std::optional<Config> expected;
  };
  const Config one{{{"https://a.example", std::nullopt}}};
  // The repeated-key rows are well-formed JSON, so only DuplicateKeys refuses them. With "origin"
  // twice in one workspace, the inner object has its own key set, the first insert succeeds, the
  // second fails and sets the shared flag, and parse returns nullopt. Two workspaces with one
  // "origin" each use separate sets and pass.
  const Row rows[] = {
      {"the written form", "{\"workspaces\":[{\"origin\":\"https://a.example\",\"user_id\":null}]}",
       one},
      {"user id missing", "{\"workspaces\":[{\"origin\":\"https://a.example\"}]}", one},
      {"JSON white space around", " \t\r\n{\"workspaces\":[]}\n ", Config{}},
      {"other keys ignored", R"({"v":2,"workspaces":[{"origin":"https://a.example","x":[1]}]})",
       one},
      {"byte-order mark", "\xEF\xBB\xBF{\"workspaces\":[]}", std::nullopt},
      {"trailing text", "{\"workspaces\":[]} x", std::nullopt},
      {"two roots", "{\"workspaces\":[]}{}", std::nullopt},
      {"repeated workspaces", R"({"workspaces":[],"workspaces":[]})", std::nullopt},
      {"repeated key in a workspace",
       R"({"workspaces":[{"origin":"https://a.example","origin":"https://b.example"}]})",
       std::nullopt},
      {"workspace without origin", R"({"workspaces":[{"user_id":"u"}]})", std::nullopt},
      {"user id a number", R"({"workspaces":[{"origin":"https://a.example","user_id":7}]})",
       std::nullopt},
      {"origin not text", R"({"workspaces":[{"origin":null}]})", std::nullopt},
      {"one bad workspace loses all",
       R"({"workspaces":[{"origin":"https://a.example"},{"origin":1}]})", std::nullopt},
      {"workspaces missing", "{}", std::nullopt},
      {"workspaces not a list", R"({"workspaces":{}})", std::nullopt},
      {"root not an object", "[]", std::nullopt},
      {"truncated", R"({"workspaces":[{"origin":"https://a.ex)", std::nullopt},
      {"comment", "{\"workspaces\":[]} // no", std::nullopt},
      {"not UTF-8", "{\"workspaces\":[{\"origin\":\"\xff\"}]}", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(parse(row.text), row.expected);
  }
}

// Covers three ways to fail: no file, valid JSON of the wrong shape, and something that isn't a
// regular file. load only reads, so unlike a change it moves nothing aside.
TEST_F(SettingsTest, LoadReadsAnyFailureAsNoWorkspace) {
  EXPECT_EQ(load(dir()), Config{});
  write(file(), "{\"workspaces\":[{\"origin\":1}]}");
  EXPECT_EQ(load(dir()), Config{});
  // The regular file has to go first, or it would block creating a folder at the same path.
  fs::remove(file());
  fs::create_directories(file());  // a folder where the file should be
  EXPECT_EQ(load(dir()), Config{});
}

TEST_F(SettingsTest, ChangesKeepOrderAndOrigins) {
  ASSERT_TRUE(add(dir(), "https://a.example"));
  // Differs from the first origin only in case. Origins are compared byte for byte, so this is a
  // second workspace and doesn't replace the first.
  ASSERT_TRUE(add(dir(), "https://A.example"));
  ASSERT_TRUE(add(dir(), "https://b.example"));
  ASSERT_TRUE(set_user(dir(), "https://a.example", "u1"));
  // An empty user id is still a user id: it is saved as "" and read back as such, distinct from
  // the null of a workspace that has none.
  ASSERT_TRUE(set_user(dir(), "https://b.example", ""));
  EXPECT_THAT(load(dir()).workspaces, ElementsAre(Connected{"https://a.example", "u1"},
                                                  Connected{"https://A.example", std::nullopt},
                                                  Connected{"https://b.example", ""}));
  // Signing in again moves the workspace to the end and loses its user.
  ASSERT_TRUE(add(dir(), "https://a.example"));
  EXPECT_THAT(load(dir()).workspaces, ElementsAre(Connected{"https://A.example", std::nullopt},
                                                  Connected{"https://b.example", ""},
                                                  Connected{"https://a.example", std::nullopt}));
  // Forgetting an origin not listed still deletes its secret and rewrites the same list.
  ASSERT_TRUE(safe_store::set(secrets_, "https://c.example", "r"));
  ASSERT_TRUE(forget(secrets_, dir(), "https://c.example"));
  EXPECT_EQ(safe_store::get(secrets_, "https://c.example").value(), std::nullopt);
  // The origin was not in the list, so all three workspaces remain.
  EXPECT_EQ(load(dir()).workspaces.size(), 3u);
  ASSERT_TRUE(forget(secrets_, dir(), "https://A.example"));
  EXPECT_THAT(load(dir()).workspaces, ElementsAre(Connected{"https://b.example", ""},
                                                  Connected{"https://a.example", std::nullopt}));
}

// The list is written by hand because add drops older entries of an origin and could not produce
// this one. parse accepts it, since only repeated keys within an object are refused, not repeated
// origins.
TEST_F(SettingsTest, SetUserReachesEveryEntryOfTheOrigin) {
  write(file(),
        R"({"workspaces":[{"origin":"https://a.example"},{"origin":"https://a.example"}]})");
  ASSERT_TRUE(set_user(dir(), "https://a.example", "u"));
  EXPECT_THAT(load(dir()).workspaces, ElementsAre(Connected{"https://a.example", "u"},
                                                  Connected{"https://a.example", "u"}));
}

// A settings file the program cannot read (an editor's byte-order mark, a cut write) reads as no
// workspace. A change saves over it, or Drive could never be connected again, but first keeps it
// beside under a dated name, so the workspaces it names are not lost, and says so by that name,
// never by the data folder's path, which holds the user's name.
TEST_F(SettingsTest, UnreadableFileIsKeptAsideAndReplaced) {
  const std::string listed = R"({"workspaces":[{"origin":"https://a.example"}]})";
  struct Row {
    const char* what;
    std::function<Outcome<>()> change;
    std::vector<Connected> after;
  };
  // Each change starts from an empty Config once the damaged file is moved. Only the add therefore
  // leaves an entry; set_user finds no entry to update and forget none to drop, so both save an
  // empty list.
  const Row rows[] = {
      {"a sign-in adds",
       [&] { return add(dir(), "https://b.example"); },
       {{"https://b.example", std::nullopt}}},
      {"the runner sets its user", [&] { return set_user(dir(), "https://a.example", "u"); }, {}},
      {"a workspace is forgotten",
       [&] { return forget(secrets_, dir(), "https://a.example"); },
       {}},
  };
  for (const Row& row : rows) {
    // The first text is the full list behind a byte-order mark. The second stops after 30
    // characters, just past "http inside the origin string, so it is not complete JSON.
    for (const std::string& damaged : {"\xEF\xBB\xBF" + listed, listed.substr(0, 30)}) {
      SCOPED_TRACE(std::string(row.what) + ": " + damaged);
      // Clears the file kept aside by the previous pass, which would otherwise break the count of
      // one below.
      fs::remove_all(dir());
      write(file(), damaged);
      // Makes sure the problem text read below was set by this change and not by an earlier pass.
      clear_problem();
      ASSERT_TRUE(row.change());
      // Uses parse and not load, because load would also give an empty Config for a file that is
      // still damaged, and the rows expecting an empty list would prove nothing.
      EXPECT_EQ(parse(read(file())), Config{row.after});
      std::vector<fs::path> aside;
      for (const auto& entry : fs::directory_iterator(dir()))
        if (entry.path() != file()) aside.push_back(entry.path());
      // Stops the test here on a wrong count, since the next lines index the first element.
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_TRUE(aside[0].filename().string().starts_with("drive.json.damaged-")) << aside[0];
      EXPECT_EQ(read(aside[0]), damaged);
      const std::string told = last_problem().value_or("");
      EXPECT_THAT(told, testing::HasSubstr(aside[0].filename().string()));
      EXPECT_THAT(told, testing::Not(testing::HasSubstr(dir().string())));
    }
  }
}

// Two damaged files in the same second each keep their own name.
TEST_F(SettingsTest, KeptAsideFilesNeverReplaceOneAnother) {
  // Neither word is JSON, so each add moves the file aside. If both fall in the same second, the
  // first takes the plain dated name and the second gets "-2" appended; if the clock ticks between
  // them, the names differ anyway.
  for (const char* damaged : {"first", "second"}) {
    write(file(), damaged);
    ASSERT_TRUE(add(dir(), "https://a.example"));
  }
  // Collects contents rather than names, so the test doesn't depend on the clock. Had the second
  // move replaced the first file, "first" would be absent.
  std::set<std::string> kept;
  for (const auto& entry : fs::directory_iterator(dir()))
    if (entry.path() != file()) kept.insert(read(entry.path()));
  EXPECT_EQ(kept, (std::set<std::string>{"first", "second"}));
}

TEST_F(SettingsTest, UnwritableFolderIsAProblem) {
  write(dir(), "a file where the data folder should be");
  const auto saved = save(dir(), Config{});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().text.starts_with("Couldn't save the settings: ")) << saved.error().text;
  // A change fails wherever it meets the obstacle: if the load takes the settings for missing, the
  // save still can't make the folder, and otherwise keep_aside can't rename anything beneath a
  // regular file.
  EXPECT_FALSE(add(dir(), "https://a.example"));
}

// Two threads changing the settings at once: each change is a load-change-save of the whole file,
// so without one lock around the sequence the later save drops what the other added.
TEST_F(SettingsTest, ConcurrentChangesLoseNothing) {
  constexpr int kEach = 40;
  auto adder = [&](const std::string& prefix) {
    // The prefixes keep all origins distinct, so no add drops an entry of the other thread. The
    // total must be 2 * 40 = 80, and a smaller count means an update was lost.
    for (int index = 0; index < kEach; ++index)
      ASSERT_TRUE(add(dir(), "https://" + prefix + std::to_string(index) + ".example"));
  };
  std::thread first(adder, "a");
  std::thread second(adder, "b");
  first.join();
  second.join();
  EXPECT_EQ(load(dir()).workspaces.size(), 2u * kEach);
}

TEST_F(SettingsTest, CredentialStoreEntries) {
  // An account with no secret is a successful read holding nullopt, not an error. The locked
  // keyring further down is the error case.
  EXPECT_EQ(safe_store::get(secrets_, "https://a.example").value(), std::nullopt);
  ASSERT_TRUE(safe_store::set(secrets_, "https://a.example", "refresh-1"));
  EXPECT_EQ(safe_store::get(secrets_, "https://a.example").value(), "refresh-1");
  // Accounts are matched exactly, so a different case finds nothing.
  EXPECT_EQ(safe_store::get(secrets_, "https://A.example").value(), std::nullopt);
  secrets_.fail_next("read", "the keyring is locked");
  EXPECT_EQ(safe_store::get(secrets_, "https://a.example").error(), "the keyring is locked");
  secrets_.fail_next("remove", "the keyring is locked");
  safe_store::remove(secrets_, "https://a.example");  // ignored
  EXPECT_THAT(secrets_.log(),
              testing::Contains("read org.velmora.desktop.drive https://a.example"));
  // The token never lands in the settings file.
  ASSERT_TRUE(add(dir(), "https://a.example"));
  EXPECT_EQ(read(file()).find("refresh-1"), std::string::npos);
}

TEST(DeviceName, FallsBackInOrder) {
  struct Row {
    const char* what;
    std::optional<std::string> machine_info;
    std::optional<std::string> host;
    std::string expected;
  };
  // The rows go from the pretty name, with its quotes and escapes undone, to the host name when
  // the pretty name is absent, empty or not UTF-8, and finally to a fixed name when both inputs
  // are missing.
  const Row rows[] = {
      {"pretty name", "ICON_NAME=x\nPRETTY_HOSTNAME=\"Ada's laptop\"\n", "ada", "Ada's laptop"},
      {"single quotes", "PRETTY_HOSTNAME='Büro / PC'\n", "h", "Büro / PC"},
      {"escaped", "PRETTY_HOSTNAME=\"a \\\"b\\\"\"", "h", "a \"b\""},
      {"no pretty name", "CHASSIS=laptop\n", "ada", "ada"},
      {"empty pretty name", "PRETTY_HOSTNAME=\n", "ada", "ada"},
      {"not UTF-8", "PRETTY_HOSTNAME=\xff\xfe\n", "ada", "ada"},
      {"no machine info", std::nullopt, "ada", "ada"},
      {"nothing readable", std::nullopt, std::nullopt, "LocalHost"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(device_name_from(row.machine_info, row.host), row.expected);
  }
  // This result depends on the machine running the test, so the only thing checked is that some
  // name comes back.
  EXPECT_FALSE(device_name().empty());
}

}  // namespace
}  // namespace drive
