// Masking of secrets in JSON written to the log.
#pragma once

#include <string_view>

#include "support/json.h"

namespace navo {

// The text written in place of a secret value.
inline constexpr std::string_view kSecretMask = "********";

// A deep copy of `value` in which every member named "password", "admin_key",
// "access_key" or "admin-key" (at any depth, inside objects and arrays; names
// compared without regard to ASCII case) whose value is a non-empty text has
// that text replaced by kSecretMask. Member order is kept; `value` itself is
// not changed. Never throws on outside input.
Json MaskSecrets(const Json& value);

}  // namespace navo
