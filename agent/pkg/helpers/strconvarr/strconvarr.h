#pragma once
// Lists of decimal texts to numbers.

#include <cstdint>
#include <string>
#include <vector>

#include "agent/pkg/runtime/error.h"

namespace agent::helpers::strconvarr {

// Converts every text (optional sign, decimal digits, 64-bit range) or fails with the first bad
// one's error: `strconv.Atoi: parsing "x": invalid syntax` or `...: value out of range`.
runtime::Result<std::vector<int64_t>> Atoi(const std::vector<std::string>& texts);

// One text, same rules and errors.
runtime::Result<int64_t> AtoiOne(const std::string& text);

}  // namespace agent::helpers::strconvarr
