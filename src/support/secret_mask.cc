/*
 * Makes a masked deep copy of a JSON value: MaskSecrets copies the value and MaskInPlace walks the
 * copy recursively, replacing secret-named members' non-empty texts, so the caller's value is left
 * unchanged.
 */
#include "support/secret_mask.h"

#include <array>

namespace navo {

namespace {

bool IsSecretKey(std::string_view key) {
  static constexpr std::array<std::string_view, 4> kKeys = {"password", "admin_key", "access_key",
                                                            "admin-key"};
  for (auto k : kKeys) {
    if (EqualsIgnoreCase(key, k)) return true;
  }
  return false;
}

void MaskInPlace(Json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      Json& member = it.value();
      // Any member not masked, including a secret-named one holding an object or array, is
      // descended into, so deeper secrets are still found.
      if (IsSecretKey(it.key()) && member.is_string() &&
          !member.get_ref<const std::string&>().empty()) {
        member = std::string(kSecretMask);
      } else {
        MaskInPlace(member);
      }
    }
  } else if (value.is_array()) {
    for (auto& item : value) MaskInPlace(item);
  }
}

}  // namespace

Json MaskSecrets(const Json& value) {
  Json copy = value;
  MaskInPlace(copy);
  return copy;
}

}  // namespace navo
