// Leveled logging: ERROR 0, WORK 1, INFO 2.
//
// Lines look like "[WORK] 2024/03/05 14:07:09 message". Println prefixes its
// operands with the process id in brackets and joins them with single spaces.
// Printf takes an fmt format string ("{}" placeholders). PrintJson writes a
// header and an indented JSON text regardless of the threshold.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace navo {

inline constexpr int ERROR = 0;
inline constexpr int WORK = 1;
inline constexpr int INFO = 2;

namespace log {
// Module settings; set during start-up before other tasks run.
extern int LEVEL;
extern bool FileLog;
extern bool StdoutLog;
extern std::string logPath;

// (Re)builds the loggers from the settings above. Ends the process with
// status 1 when the log file cannot be created.
void LogInit();
// Path of the current log file ("" when none).
std::string CurrentLogFile();
// Writes one complete line for `level` (no threshold check).
void WriteLine(int level, std::string_view message);
}  // namespace log

// Plain rendering of one log operand.
template <typename T>
std::string PlainText(const T& v);

namespace detail {
template <typename T>
concept HasToPlain = requires(const T& t) {
  { ToPlain(t) } -> std::convertible_to<std::string>;
};
}  // namespace detail

template <typename T>
std::string PlainText(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (std::is_arithmetic_v<D>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<D, nlohmann::ordered_json> ||
                       std::is_same_v<D, nlohmann::json>) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (detail::HasToPlain<D>) {
    return ToPlain(v);
  } else if constexpr (std::is_enum_v<D>) {
    return fmt::format("{}", static_cast<std::underlying_type_t<D>>(v));
  } else {
    return fmt::format("{}", v);
  }
}

std::string ProcessIdOperand();  // "[<pid>]"

template <typename... A>
void Println(int level, const A&... operands) {
  if (log::LEVEL < level) return;
  std::string msg = ProcessIdOperand();
  ((msg += ' ', msg += PlainText(operands)), ...);
  log::WriteLine(level, msg);
}

template <typename... A>
void Printf(int level, fmt::format_string<A...> format, A&&... args) {
  if (log::LEVEL < level) return;
  log::WriteLine(level, fmt::format(format, std::forward<A>(args)...));
}

// Writes "<level> <header> : <json>" with three-space indentation.
void PrintJson(int level, std::string_view header, const nlohmann::ordered_json& value);

// Local time stamp "YYYY/MM/DD HH:MM:SS" used by lines written outside the
// leveled log (standard error).
std::string StampNow();

}  // namespace navo
