// Sending's insides: what the index records of an upload Drive's answer shows overtaken.
#pragma once

#include <string_view>

namespace sync_core::mirror {

// The version in the index row of a file that went up while Drive, by the time it answered, had a
// newer version made elsewhere: the file holds a version Drive never named. Drive gives no version
// of this form, so placing brings Drive's newer one, and a save or delete of the file is judged as
// made on an older version than Drive's.
inline constexpr std::string_view kOvertakenVersion = "local:overtaken";

}  // namespace sync_core::mirror
