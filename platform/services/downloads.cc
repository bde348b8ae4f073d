/*
 * Turns a configured folder and a suggested name into a path for a download. The folder and the
 * name are worked out from text alone; only free_download_path asks the file system, trying
 * numbered variants until one is unused. No file or folder is created here.
 */
#include "platform/services/downloads.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts `text` to at most `bytes` without splitting a UTF-8 sequence.
std::string cut(std::string_view text, std::size_t bytes) {
  // This also keeps the loop below in bounds, as text[bytes] exists only in a longer text. With
  // 199 letters and a two-byte character cut at 200, index 200 is a continuation byte, so the cut
  // moves back to 199.
  if (text.size() <= bytes) return std::string(text);
  while (bytes > 0 && is_continuation(text[bytes])) --bytes;
  return std::string(text.substr(0, bytes));
}

// "report.tar.gz" splits as "report.tar" and ".gz"; a name without a dot past its start has no
// extension.
std::pair<std::string, std::string> split_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace

std::filesystem::path download_folder(const std::optional<std::filesystem::path>& xdg_download,
                                      const std::filesystem::path& home) {
  if (xdg_download && xdg_download->is_absolute()) {
    // Compares spellings without the file system. After normalising, a trailing slash leaves an
    // empty file name, so parent_path drops it and "/home/u/" equals "/home/u".
    const auto normal = [](const std::filesystem::path& path) {
      std::filesystem::path out = path.lexically_normal();
      return out.has_filename() ? out : out.parent_path();
    };
    if (normal(*xdg_download) != normal(home)) return *xdg_download;
  }
  return home / "Downloads";
}

std::string download_name(std::string_view suggested) {
  const std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
  std::string name;
  for (const char c : suggested) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    if (name.empty() && c == '.') continue;
    name += c;
  }
  if (name.empty()) return "download";
  if (name.size() <= kMaxDownloadName) return name;
  auto [stem, extension] = split_extension(name);
  // Dropping an extension of more than 100 bytes keeps the subtraction below from wrapping round.
  // For 300 letters and ".pdf" the stem gets 196 bytes.
  if (extension.size() > kMaxDownloadName / 2) extension.clear();
  return cut(stem, kMaxDownloadName - extension.size()) + extension;
}

Status<std::filesystem::path> free_download_path(const std::filesystem::path& folder,
                                                 std::string_view name) {
  const auto [stem, extension] = split_extension(name);
  for (int number = 0; number < 1000; ++number) {
    const std::filesystem::path candidate =
        folder /
        (number == 0 ? std::string(name) : stem + " (" + std::to_string(number) + ")" + extension);
    struct stat info {};
    // lstat does not follow links, so a link whose target is missing still counts as taken.
    if (::lstat(candidate.c_str(), &info) == 0) continue;
    if (errno == ENOENT) return candidate;
    return std::unexpected("Couldn't look at " + candidate.string() + ": " + std::strerror(errno));
  }
  return std::unexpected("No free name for " + std::string(name) + " in " + folder.string());
}

}  // namespace platform
