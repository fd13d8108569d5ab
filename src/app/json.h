#pragma once
// The program's one JSON value type: objects keep their keys sorted.

#include <nlohmann/json.hpp>

namespace tavrin {
using Json = nlohmann::json;
}
