// The texts that tell the user what became of local changes Drive did not take.
#include "sync-core/src/engine/mirror/notices.h"
#include "sync-core/src/engine/mirror/mirror.h"
#include "sync-core/src/engine/mirror/walk.h"

namespace sync_core::mirror {
namespace {

constexpr std::string_view kRefused = "refused: ";

// Only display text arrives here, not the Error, so the kind is recognised by exact equality with
// the text of a fresh ReadOnly error. Any addition to that text makes it an ordinary reason.
bool is_read_only(std::string_view error) { return error == Error(Error::ReadOnly).text(); }

}  // namespace

std::string in_words(std::string_view error) {
  if (is_read_only(error)) return "You can only read this, so your change stayed on this computer.";
  if (error.starts_with(kRefused)) error.remove_prefix(kRefused.size());
  return std::string(error);
}

std::string why(std::string_view error) {
  if (is_read_only(error)) return "you can only read it.";
  // The prefix goes before the dots do: "refused: too big..." becomes "too big..." and then "too
  // big.". A bare "refused: " ends as just ".".
  if (error.starts_with(kRefused)) error.remove_prefix(kRefused.size());
  while (error.ends_with('.')) error.remove_suffix(1);
  return std::string(error) + ".";
}

std::string refused_message(std::string_view path, std::string_view error) {
  const auto [parent, name] = split(path);
  if (is_read_only(error))
    return std::string(name) + " isn\u2019t in Drive: you can only read " +
           std::string(split(parent).second) + ". Move it to My drive to keep it there.";
  // Read-only has returned above, so in_words only strips the refusal prefix here and adds no
  // closing dot.
  return std::string(name) + " isn\u2019t in Drive: " + in_words(error);
}

std::string problem_line(std::string_view path, std::string_view error) {
  // With an empty detail this is the lead-in of a local failure's text. It stays in the line; only
  // an entry name directly after it is cut.
  const std::string local = Error(Error::LocalFile, "").text();
  const std::string named = std::string(split(path).second) + ": ";
  const std::size_t at = error.starts_with(local) ? local.size() : 0;
  std::string line = std::string(path) + ": " + std::string(error);
  // The 2 counts the ": " after the path. For "My drive/x.txt" and "x.txt: it is in use", 7
  // characters go at 14 + 2 + 0, leaving "My drive/x.txt: it is in use".
  if (error.substr(at).starts_with(named)) line.erase(path.size() + 2 + at, named.size());
  return line;
}

std::string moved_message(std::string_view name) {
  return std::string(name) + " isn\u2019t in Drive: you can\u2019t add anything straight to " +
         std::string(kSharedWithMe) + ", so it\u2019s now in the " + std::string(kNotInDrive) +
         " folder. Move it to My drive to keep it there.";
}

std::string put_back_message(std::string_view name, PutBack why) {
  std::string reason;
  // No default: a new PutBack value needs its own case, or the reason stays empty.
  switch (why) {
    case PutBack::ReadOnly: reason = "you can only read it"; break;
    case PutBack::MovedIn:
      reason = "you can\u2019t move anything straight into " + std::string(kSharedWithMe);
      break;
    case PutBack::NotYours:
      reason = "it is shared with you, and only its owner can remove it";
      break;
  }
  return std::string(name) + " is back where it was: " + reason +
         ". The change isn\u2019t in Drive.";
}

}  // namespace sync_core::mirror
