/*
 * Wraps nlohmann JSON parsing and encoding so that neither throws on outside data, and supplies
 * the typed readers used by record decoders. Each reader looks its key up through FindKey, checks
 * the JSON type, and writes the output argument only when both succeed.
 */
#include "support/json.h"

#include <cmath>
#include <limits>

namespace navo {

std::optional<Json> ParseJson(std::string_view text) {
  // With exceptions off, malformed input yields a discarded value instead of throwing; that is
  // mapped to nullopt.
  Json out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (out.is_discarded()) return std::nullopt;
  return out;
}

std::string DumpJson(const Json& value) {
  // Indent -1 gives one compact line; ensure_ascii false keeps UTF-8 as it is; the replace handler
  // substitutes invalid sequences instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Only A–Z are folded; every other byte, UTF-8 included, must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Json* FindKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  // An exact match returns at once, while folded keeps being overwritten: for {"ID":1,"Id":2},
  // "id" yields 2 and "ID" yields 1.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (EqualsIgnoreCase(it.key(), key)) folded = &it.value();
  }
  return folded;
}

std::optional<std::int64_t> JsonToInt(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      // Unsigned values above INT64_MAX do not fit and are rejected instead of wrapping.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
      }
      return static_cast<std::int64_t>(u);
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 9.2e18 lies just below INT64_MAX (about 9.22e18), so the cast stays in range; trunc gives 3
    // for 3.9 and -3 for -3.9.
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  return std::nullopt;
}

bool ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool ReadInt(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr) return false;
  auto n = JsonToInt(*v);
  if (!n) return false;
  out = *n;
  return true;
}

bool ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = FindKey(obj, key);
  if (v == nullptr || !v->is_array()) return false;
  // Built in a local so `out` stays unchanged when any element is not a string, as in ["a",1].
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return false;
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return true;
}

}  // namespace navo
