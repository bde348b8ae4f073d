/*
 * Builds the display text of an error from its kind, appending the detail only for the four kinds
 * that carry one.
 */
#include "sync-core/src/vocabulary/error.h"

namespace sync_core {

std::string Error::text() const {
  switch (kind_) {
    case SignedOut: return "signed out";
    case StartOver: return "start over";
    case NotFound: return "not found";
    case ReadOnly: return "read only";
    case ChangedElsewhere: return "changed elsewhere";
    case Refused: return "refused: " + detail_;
    case Offline: return "offline: " + detail_;
    case LocalStore: return "local store: " + detail_;
    case LocalFile: return "local file: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

}  // namespace sync_core
