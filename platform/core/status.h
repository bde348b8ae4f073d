// status: the result of a framework operation whose failure is one readable text.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// The result of a framework operation whose failure is one readable text.
template <class T = void>
using Status = base::Result<T, std::string>;

}  // namespace platform
