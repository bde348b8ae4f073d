// The computer's name as the user gave it to the desktop.
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "platform/services/paths.h"
#include "src/drive/drive.h"

namespace drive {
namespace {

// Strict check: besides broken sequences it refuses overlong forms, surrogates and points above
// U+10FFFF. Empty text is valid.
bool valid_utf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    const auto lead = static_cast<unsigned char>(text[index]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    // Refuses a byte that cannot lead a sequence and one cut off by the end of the text, so the
    // loop below never reads past it.
    if (length == 0 || index + length > text.size()) return false;
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t next = 1; next < length; ++next) {
      const auto byte = static_cast<unsigned char>(text[index + next]);
      if ((byte & 0xC0) != 0x80) return false;
      point = (point << 6) | (byte & 0x3F);
    }
    // The smallest point that needs each length: C0 AF decodes to 0x2F, below 0x80, and is
    // refused.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    index += length;
  }
  return true;
}

// The value of PRETTY_HOSTNAME in machine-info's shell-like KEY=VALUE lines, quotes removed and
// backslash escapes resolved.
std::optional<std::string> pretty_hostname(const std::string& machine_info) {
  std::istringstream lines(machine_info);
  std::string line;
  std::optional<std::string> found;
  while (std::getline(lines, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string value;
    char quote = 0;
    // For "Lab \"A\"" in double quotes the value is Lab "A". Within single quotes a backslash is
    // an ordinary character, as is one that ends the line.
    for (std::size_t index = key.size(); index < line.size(); ++index) {
      const char c = line[index];
      if (quote == 0 && (c == '"' || c == '\''))
        quote = c;
      else if (quote != 0 && c == quote)
        quote = 0;
      else if (c == '\\' && quote != '\'' && index + 1 < line.size())
        value += line[++index];
      else
        value += c;
    }
    // A later line replaces an earlier one, and an empty value counts as found; usable then passes
    // it over.
    found = value;
  }
  return found;
}

std::optional<std::string> read_machine_info() {
  auto text = platform::read_small_file("/etc/machine-info", 1 << 16);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte less than the buffer is offered, so a name cut short still ends in a zero.
  if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

// The name ends up in the JSON of drive_status, and nlohmann::json throws when it dumps text that
// is not UTF-8.
bool usable(const std::optional<std::string>& name) {
  return name && !name->empty() && valid_utf8(*name);
}

}  // namespace

std::string device_name_from(const std::optional<std::string>& machine_info,
                             const std::optional<std::string>& host) {
  if (machine_info) {
    const std::optional<std::string> pretty = pretty_hostname(*machine_info);
    if (usable(pretty)) return *pretty;
  }
  if (usable(host)) return *host;
  return "LocalHost";
}

std::string device_name() { return device_name_from(read_machine_info(), host_name()); }

}  // namespace drive
