// semver: Semantic Versioning 2.0.0 versions, parsed strictly and ordered by precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
  std::string build;                     // build metadata; plays no part in precedence

  // "1.2.3", "1.2.3-rc.1", "1.2.3+build.5"; no leading zeros in numbers, no blanks. None otherwise.
  static std::optional<SemVer> parse(std::string_view text);

  // Precedence: numbers in order, a pre-release below its release, pre-release identifiers
  // compared numerically when both are numbers, else as ASCII, numbers below words, and a shorter
  // list below a longer one that it begins. Build metadata is ignored.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

}  // namespace platform
