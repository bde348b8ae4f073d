// TextResult: the result of a plug-in operation whose failure is one plain, readable text.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

template <class T = void>
using TextResult = base::Result<T, std::string>;

}  // namespace platform
