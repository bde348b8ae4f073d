// Compares the URL parser with the URL Standard's reference implementation (the npm package
// whatwg-url, installed by scripts/install-deps) on the corpus in url_reference/corpus.json.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.h"

namespace base {
namespace {

// The build names the folder: a compiler cache may compile this file under a relative path.
const std::filesystem::path kReferenceFolder = VELMORA_URL_REFERENCE_DIR;

// "-" stands for an empty field, which would otherwise vanish between the spaces when the line is
// split. "4869" gives "Hi".
std::string from_hex(const std::string& hex) {
  if (hex == "-") return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// What both parsers are asked for, one line of the reference script's output.
struct Parsed {
  bool ok = false;
  std::string href, hostname, port, pathname, origin;
};

// A base that does not parse counts as a failure of the whole case, just like a bad input.
Parsed ours(const std::string& input, const std::optional<std::string>& base_text) {
  std::optional<Url> base;
  if (base_text) {
    auto parsed = Url::parse(*base_text);
    if (!parsed) return {};
    base = std::move(*parsed);
  }
  const auto url = Url::parse(input, base ? &*base : nullptr);
  if (!url) return {};
  // An absent host or port becomes an empty string, so the comparison does not tell it apart from
  // an empty one.
  return {true,
          url->href(),
          url->host().value_or(""),
          url->port() ? std::to_string(*url->port()) : "",
          url->path(),
          url->origin()};
}

// Joins the fields into one string, so a failed comparison shows the whole URL and not just one
// part.
std::string describe(const Parsed& parsed) {
  if (!parsed.ok) return "failure";
  return "href=" + parsed.href + " host=" + parsed.hostname + " port=" + parsed.port +
         " path=" + parsed.pathname + " origin=" + parsed.origin;
}

// Runs the reference script once over the corpus, then parses each input it reports and compares
// the two results.
TEST(UrlReference, AgreesWithTheStandardsReferenceImplementation) {
  ASSERT_TRUE(std::filesystem::exists(kReferenceFolder / "node_modules" / "whatwg-url"))
      << "run scripts/install-deps to install the reference implementation";
  // The quotes let the folder path contain spaces when the shell splits the command.
  const std::string command = "node '" + (kReferenceFolder / "reference.js").string() + "' '" +
                              (kReferenceFolder / "corpus.json").string() + "'";
  // Closes the pipe if an assertion returns early.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) {
    output.append(chunk, got);
  }
  // Released first so that pclose() runs only once and its exit status can be checked. The output
  // has been read to the end by then, so the script is not cut off while writing.
  ASSERT_EQ(::pclose(pipe.release()), 0) << "the reference script failed";

  std::istringstream lines(output);
  int cases = 0;
  for (std::string line; std::getline(lines, line); ++cases) {
    std::istringstream fields(line);
    std::string input_hex, base_hex, first;
    // A line holds the input, the base and then either "fail" or five result fields. "none" means
    // no base, as opposed to "-", an empty one.
    fields >> input_hex >> base_hex >> first;
    const std::string input = from_hex(input_hex);
    const std::optional<std::string> base =
        base_hex == "none" ? std::nullopt : std::optional(from_hex(base_hex));
    Parsed reference;
    if (first != "fail") {
      std::string hostname, port, pathname, origin;
      fields >> hostname >> port >> pathname >> origin;
      reference = {true,           from_hex(first),    from_hex(hostname),
                   from_hex(port), from_hex(pathname), from_hex(origin)};
    }
    const Parsed mine = ours(input, base);
    EXPECT_EQ(describe(mine), describe(reference))
        << "input \"" << input << "\"" << (base ? " against \"" + *base + "\"" : "");
  }
  // Without this, a script that printed nothing would pass.
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace base
