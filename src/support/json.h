// JSON helpers shared by every wire record.
//
// Records encode with members in declared order (ordered_json) and decode
// keys exactly or else without regard to ASCII case (the last matching key in
// the document wins). Nothing here throws on outside input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace navo {

using Json = nlohmann::ordered_json;

// Parses `text`; nullopt when it is not well-formed JSON.
std::optional<Json> ParseJson(std::string_view text);

// Compact encoding; invalid UTF-8 is replaced instead of throwing.
std::string DumpJson(const Json& value);

// The member for `key`: exact match first, else case-insensitive (last match
// wins). nullptr when `obj` is not an object or has no such key.
const Json* FindKey(const Json& obj, std::string_view key);

// Typed readers: each returns true and sets `out` only when the member is
// present with the right JSON type. Integers accept any JSON number (a
// fraction is cut off).
bool ReadString(const Json& obj, std::string_view key, std::string& out);
bool ReadInt(const Json& obj, std::string_view key, std::int64_t& out);
bool ReadBool(const Json& obj, std::string_view key, bool& out);
bool ReadStringList(const Json& obj, std::string_view key, std::vector<std::string>& out);

// Number to integer with the fraction cut off; nullopt for non-numbers.
std::optional<std::int64_t> JsonToInt(const Json& value);

// ASCII case-insensitive equality.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace navo
