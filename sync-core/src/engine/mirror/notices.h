// What sending and the steps tell the user: the texts of refusals, problem lines and moves.
// The texts take an Error's display text, as Outcome::Failed carries it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace sync_core::mirror {

// A reason as a sentence of its own: "read only" becomes "You can only read this, so your change
// stayed on this computer.", a refusal its message, anything else stays as it is.
std::string in_words(std::string_view error);
// A reason to put after a colon: "read only" becomes "you can only read it.", anything else loses
// a leading "refused: " and its trailing dots and ends in exactly one ".".
std::string why(std::string_view error);
// The notice for an item made here (at the relative `path`) that Drive refused.
std::string refused_message(std::string_view path, std::string_view error);
// The problem line "<path>: <error>" of the item at the relative `path`. A failure of a local file
// that names the item's own entry ("x.txt: it is in use") loses that name: the path says it.
std::string problem_line(std::string_view path, std::string_view error);
// The notice for an entry dropped straight into "Shared with me" and moved to "Not in Drive",
// where it is called `name`.
std::string moved_message(std::string_view name);
// Why an item given a new name or moved straight inside "Shared with me" goes back to where Drive
// has it: the user can only read it, or it came from elsewhere (Drive has no place straight in
// "Shared with me"), or it is someone else's and went missing here without a new name the scan
// could tell (only its owner removes it from Drive).
enum class PutBack : std::uint8_t { ReadOnly, MovedIn, NotYours };
// The notice for such an item, called `name` in Drive.
std::string put_back_message(std::string_view name, PutBack why);

}  // namespace sync_core::mirror
