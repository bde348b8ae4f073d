// The name rules between Drive names and local file names, and the names of copies. Pure text
// functions without state, callable from any thread; bytes that are not valid UTF-8 pass through.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync-core/src/vocabulary/model.h"

namespace sync_core::names {

// The local file name for a Drive name. "/" becomes U+FF0F and NUL U+2400 always, so no Drive
// name can leave its folder. With `windows`, the characters Windows forbids become their
// fullwidth forms, a reserved device name before the first "." and a trailing blank or "." get a
// U+200D after them. Native documents get their link file's extension, with or without `windows`.
std::string to_local(std::string_view name, Kind kind, bool windows);

// The Drive name for a local file name, the inverse of to_local as far as it goes: the document
// extension is removed once, every U+200D dropped, fullwidth forms turned back (U+FF0F always,
// the others with `windows`; U+FF3C never), a reverse solidus becomes U+FF3C and NUL U+2400, and
// the result is NFC. Text that is not valid UTF-8 is returned unnormalised.
std::string to_remote(std::string_view name, Kind kind, bool windows);

// A name that is never synced: system and editor leftovers, partial downloads, lock files.
bool is_junk(std::string_view name);

// (stem, extension): the extension runs from the last "." to the end, unless that "." is the
// name's first character or there is none, when the extension is empty.
std::pair<std::string, std::string> split_extension(std::string_view name);

// "stem (who, when).ext": the copy that keeps a local version beside Drive's.
std::string conflict_copy(std::string_view name, std::string_view who, std::string_view when);

// The name itself when `taken` says false for it, else the first of "stem 2.ext" up to
// "stem 10000.ext" that is free; none when all are taken, so that the caller reports an error
// rather than reuse a taken name.
std::optional<std::string> free_name(std::string_view name,
                                     const std::function<bool(std::string_view)>& taken);

// The web address of a native document: `base` without trailing "/", then "/docs/", "/sheets/" or
// "/slides/" and the id, percent-encoded as one path segment.
std::string link_url(std::string_view base, Kind kind, std::string_view id);

}  // namespace sync_core::names
