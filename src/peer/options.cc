/*
 * Parses navo-peer's command line into PeerOptions and renders its usage text. One table, built by
 * Definitions, binds each option name to a pointer into a PeerOptions record. ParseOptions walks
 * argv, looks each name up in that table and writes through the pointer, converting with
 * ParseSwitch for switches and ParseDecimal for integers. OptionsUsage walks a table bound to a
 * default record to print names, kinds and defaults. Both start the admin key from
 * DefaultAdminKey, so the parsed default and the shown default agree.
 */
#include "peer/options.h"

#include <cstdlib>
#include <functional>
#include <variant>

#include <fmt/format.h>

#ifndef NAVO_DEFAULT_ADMIN_KEY
#define NAVO_DEFAULT_ADMIN_KEY ""
#endif

namespace navo {
namespace {

// One option: its flag name without dashes, its usage text, a pointer to the PeerOptions field it
// writes, and its default as shown in usage. The pointer's alternative also decides whether the
// option is handled as a switch, a string or an integer.
struct OptionDef {
  const char* name;
  const char* usage;
  std::variant<std::string*, std::int64_t*, bool*> target;
  std::string defaultText;
};

// The pointers aim into `o`, so the returned table is usable only while `o` lives. Its entry order
// is the order in which usage lists the options.
std::vector<OptionDef> Definitions(PeerOptions& o) {
  return {
      {"id", "Peer ID", &o.id, ""},
      {"dn", "Display Name", &o.displayName, ""},
      {"t", "Title", &o.title, ""},
      {"d", "Description", &o.description, ""},
      {"c", "Create Overlay", &o.create, "false"},
      {"j", "Join Overlay", &o.join, "false"},
      {"g", "Use Grpc API", &o.grpc, "false"},
      {"hi", "Heartbeat interval", &o.heartbeatInterval, "10"},
      {"ht", "Heartbeat timeout", &o.heartbeatTimeout, "15"},
      {"ak", "Admin key", &o.adminKey, ""},
      {"ac", "Access key", &o.accessKey, ""},
      {"pl", "Peer list [peer1,peer2,...]", &o.peerList, ""},
      {"mn", "mN Cache", &o.mnCache, "0"},
      {"md", "mD Cache(minute)", &o.mdCache, "0"},
      {"r", "Recovery by [push|pull]", &o.recoveryBy, "push"},
      {"rq", "Rate control quantity(count). 0 is unlimit.", &o.rateQuantity, "0"},
      {"rb", "Rate control bitrate(Kbps). 0 is unlimit.", &o.rateBitrate, "0"},
      {"al", "Auth list [peer1,peer2,...]", &o.authList, ""},
      {"o", "Overlay ID for join", &o.overlayId, ""},
      {"gp", "gRpc server port. default 50051.", &o.grpcPort, "50051"},
      {"pi", "Peer index.", &o.peerIndex, ""},
      {"cp", "Config file path.", &o.configPath, ""},
  };
}

// Parses an optional sign followed by decimal digits into `out`, leaving `out` untouched on
// failure. Empty text, a lone sign or any non-digit fails. limit is the largest magnitude allowed
// for the sign, so "-9223372036854775808" is accepted but "9223372036854775808" is rejected.
bool ParseDecimal(const std::string& text, std::int64_t& out) {
  if (text.empty()) return false;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return false;
  unsigned long long value = 0;
  const unsigned long long limit =
      negative ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Checks before multiplying: value*10+digit stays within limit exactly when value <=
    // (limit-digit)/10. Trace of "-12": negative is set, value becomes 1 and then 12, and out
    // becomes -12.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  // 0 - value wraps in unsigned arithmetic, and the conversion back yields the negative number,
  // including the minimum for a magnitude of 2^63.
  out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

// Accepts exactly the listed spellings. Anything else, such as "yes" or "on", fails and leaves
// `out` unchanged.
bool ParseSwitch(const std::string& text, bool& out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return out = true, true;
  }
  for (const char* f : kFalse) {
    if (text == f) return out = false, true;
  }
  return false;
}

}  // namespace

std::string DefaultAdminKey() {
  // A set environment variable takes precedence over the build-time value.
  if (const char* env = std::getenv("NAVO_DEFAULT_ADMIN_KEY"); env != nullptr) return env;
  return NAVO_DEFAULT_ADMIN_KEY;
}

ParseOutcome ParseOptions(int argc, const char* const* argv, PeerOptions& out, std::string& error) {
  // Resetting first makes the defaults come from PeerOptions itself, and the table built next
  // points into this same record.
  out = PeerOptions{};
  out.adminKey = DefaultAdminKey();
  auto defs = Definitions(out);
  int i = 1;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option ends parsing
    // A doubled dash is treated like a single one: "--hi=5" and "-hi=5" both yield the name "hi"
    // and the value "5".
    std::size_t dashes = (arg[1] == '-') ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string body = arg.substr(dashes);
    // Rejects forms such as "---x" and "-=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      error = fmt::format("bad flag syntax: {}", arg);
      return ParseOutcome::kError;
    }
    std::string name = body;
    std::string value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") return ParseOutcome::kHelp;
    OptionDef* def = nullptr;
    for (auto& d : defs) {
      // There is no early break, so a later entry with the same name would win.
      if (name == d.name) def = &d;
    }
    if (def == nullptr) {
      error = fmt::format("flag provided but not defined: -{}", name);
      return ParseOutcome::kError;
    }
    // A switch never takes the next argument. For example, "-c false" sets create, and then
    // "false", being a non-option, ends parsing and lands in rest.
    if (auto* b = std::get_if<bool*>(&def->target)) {
      if (!hasValue) {
        **b = true;
      } else if (!ParseSwitch(value, **b)) {
        error = fmt::format("invalid boolean value \"{}\" for -{}", value, name);
        return ParseOutcome::kError;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        error = fmt::format("flag needs an argument: -{}", name);
        return ParseOutcome::kError;
      }
      // The following argument is taken as the value even if it starts with a dash, so "-t -c"
      // sets the title to "-c".
      value = argv[++i];
    }
    if (auto* s = std::get_if<std::string*>(&def->target)) {
      **s = value;
    } else if (auto* n = std::get_if<std::int64_t*>(&def->target)) {
      if (!ParseDecimal(value, **n)) {
        error = fmt::format("invalid value \"{}\" for flag -{}: parse error", value, name);
        return ParseOutcome::kError;
      }
    }
  }
  // Whatever follows the last option, or follows "--", is kept unparsed and in order.
  for (; i < argc; ++i) out.rest.emplace_back(argv[i]);
  return ParseOutcome::kOk;
}

// Each entry becomes "  -name kind" followed by a tab-indented usage line. Switches show no kind,
// and a "false" default is omitted. String defaults are quoted and integer defaults are not, e.g.
// "-gp int ... (default 50051)".
std::string OptionsUsage(const std::string& program) {
  PeerOptions defaults;
  defaults.adminKey = DefaultAdminKey();
  std::string text = fmt::format("Usage of {}:\n", program);
  for (const auto& d : Definitions(defaults)) {
    std::string kind;
    if (std::holds_alternative<std::string*>(d.target)) kind = " string";
    if (std::holds_alternative<std::int64_t*>(d.target)) kind = " int";
    text += fmt::format("  -{}{}\n    \t{}", d.name, kind, d.usage);
    std::string def = d.defaultText;
    // The admin key's default is a secret: say that one is set, never show it.
    if (std::string(d.name) == "ak") def = defaults.adminKey.empty() ? "" : "(set)";
    if (!def.empty() && def != "false") {
      // The admin key's "(set)" marker is printed without quotes so it does not read as the key's
      // value.
      if (std::holds_alternative<std::string*>(d.target) && std::string(d.name) != "ak") {
        text += fmt::format(" (default \"{}\")", def);
      } else {
        text += fmt::format(" (default {})", def);
      }
    }
    text += "\n";
  }
  return text;
}

}  // namespace navo
