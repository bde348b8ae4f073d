// Decoding of the Drive service's answers: strict JSON readers and the status-to-Error mapping.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sync-core/src/vocabulary/error.h"
#include "sync-core/src/vocabulary/model.h"

namespace sync_core::remote {

// Strict decoding of the service's answers: one JSON value with nothing but blanks after it, no
// key twice in an object, required keys present with their types, null only where allowed.
// The error is the reader's description.
base::Result<NodeJson, std::string> decode_node(std::string_view body);
base::Result<FeedJson, std::string> decode_feed(std::string_view body);
base::Result<std::vector<NodeJson>, std::string> decode_items(std::string_view body);
// One object whose `keys` are all required strings, returned in the order of `keys`.
base::Result<std::vector<std::string>, std::string> decode_strings(
    std::string_view body, std::initializer_list<const char*> keys);

// Turns an answer outside 200..299 into its Error: 401 SignedOut, 403 ReadOnly, 404 NotFound,
// 409 ChangedElsewhere when the body's "message" holds "changed elsewhere" (else Refused with it),
// 410 StartOver, 408 and 429 Offline (a rate limit says "later", not "no"), other 4xx Refused
// with the message, anything else Offline "the server answered <status>".
Error status_error(long status, std::string_view body);

}  // namespace sync_core::remote
