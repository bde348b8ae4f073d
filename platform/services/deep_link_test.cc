/*
 * Tests the scan for links, the stored and reported links, and the reading of schemes from
 * settings. They call the functions and the state object directly, without an application or a
 * plug-in, and play a start by passing an argument list whose first element is the program path.
 */
#include "platform/services/deep_link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each row pairs a full argument list with the links expected from it, compared for content and
// order. The near misses matter most: a longer scheme that merely begins with ours, and a path
// with the scheme inside it, must both be refused.
TEST(DeepLinks, ScanPicksLinksOfOurSchemes) {
  const std::vector<std::string> schemes = {"velmora"};
  struct Row {
    const char* what;
    std::vector<std::string> arguments;
    std::vector<std::string> links;
  };
  // In the over-long row the ten characters before the filler push the argument to 8202 bytes,
  // past the limit of 8192. The 0xFF byte of the UTF-8 row can start no sequence.
  const Row rows[] = {
      {"open link among other arguments",
       {"/usr/bin/velmora", "--hidden", "velmora://open?url=x", "notes.velmoradoc"},
       {"velmora://open?url=x"}},
      {"several, in order",
       {"prog", "velmora:a", "velmora://oauth?code=1"},
       {"velmora:a", "velmora://oauth?code=1"}},
      {"scheme letter case does not count", {"prog", "VELMORA://open"}, {"VELMORA://open"}},
      {"the program path itself is not a link", {"velmora://open"}, {}},
      {"other schemes", {"prog", "https://velmora.example/", "mailto:a@b", "velmorax://open"}, {}},
      {"a path that contains the scheme", {"prog", "/tmp/velmora://open", "./velmora:x"}, {}},
      {"a line feed inside", {"prog", "velmora://open?url=a\nb"}, {}},
      {"not UTF-8", {"prog", "velmora://open?\xff"}, {}},
      {"longer than the limit", {"prog", "velmora://" + std::string(kMaxLinkBytes, 'a')}, {}},
      {"no arguments", {}, {}},
  };
  for (const Row& row : rows) {
    // Names the failing row in the output, since all rows share one expectation.
    SCOPED_TRACE(row.what);
    EXPECT_EQ(scheme_links(row.arguments, schemes), row.links);
  }
}

// Walks one object through its life in order: the early report without a handler must not be
// queued and delivered once a handler is set, which the count of exactly one report proves.
TEST(DeepLinks, LaterStartsReachTheHandlerAndTheFirstStartIsKept) {
  DeepLinks links({"velmora"});
  links.first_start({"prog", "velmora://open?url=first"});
  EXPECT_THAT(links.current(), ElementsAre("velmora://open?url=first"));

  links.later_start({"prog", "velmora://oauth?code=c"});  // no handler yet: dropped
  std::vector<std::vector<std::string>> reports;
  links.on_open_url([&](const std::vector<std::string>& report) { reports.push_back(report); });
  links.later_start({"prog", "file.velmoradoc"});  // no links: no report
  links.later_start({"prog", "velmora://oauth?code=c", "velmora://open?url=u"});
  // ASSERT stops the test here, because reports[0] below would be out of range on an empty list.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ElementsAre("velmora://oauth?code=c", "velmora://open?url=u"));
  // A second first_start replaces the stored links; it does not add to them.
  links.first_start({"prog"});
  EXPECT_THAT(links.current(), IsEmpty());
}

TEST(DeepLinks, SchemesComeFromTheContextSettings) {
  EXPECT_THAT(configured_schemes(nlohmann::json::parse(R"({"desktop":{"schemes":["velmora"]}})")),
              ElementsAre("velmora"));
  EXPECT_THAT(configured_schemes(nlohmann::json::parse(R"({"desktop":{"schemes":"velmora"}})")),
              ElementsAre("velmora"));
  EXPECT_THAT(configured_schemes(nlohmann::json::parse(R"({"mobile":[]})")), IsEmpty());
  // A default-constructed JSON value is null, not an object, and must give an empty list without
  // throwing.
  EXPECT_THAT(configured_schemes(nlohmann::json()), IsEmpty());
}

}  // namespace
}  // namespace platform
