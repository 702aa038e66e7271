/*
 * Implements the overlay client's requests. Most public methods turn their request record into
 * JSON, log it with secrets masked through LogRecord, and hand a path and body to Exchange.
 * Exchange parses OverlayAddr into an Endpoint, opens one httplib client with the configured
 * timeouts, sends the request and returns status, reason and body for any HTTP response. It logs
 * every address, transport or exception failure itself and returns nullopt, which each method
 * passes on unchanged. Otherwise the methods decode the body with DecodeBody, copy the HTTP status
 * into RspCode where their record has one, and several log the decoded reply.
 */
#include "support/homp.h"

#include <httplib.h>

#include <cctype>
#include <exception>
#include <string_view>

#include "support/logger.h"
#include "support/secret_mask.h"

namespace navo {

namespace {

// Content type sent with every request that has a body, including DELETE.
constexpr const char* kJsonType = "application/json";

// Selects the httplib call in Exchange; VerbName only labels failure messages.
enum class Verb { Get, Post, Put, Delete };

const char* VerbName(Verb v) {
  switch (v) {
    case Verb::Get:
      return "GET";
    case Verb::Post:
      return "POST";
    case Verb::Put:
      return "PUT";
    case Verb::Delete:
      return "DELETE";
  }
  // Reached only for a value outside the four enumerators, since the switch returns for each of
  // them.
  return "?";
}

// Where requests go: host, port and a path prefix taken from OverlayAddr.
struct Endpoint {
  std::string host;
  int port = 80;
  std::string prefix;  // "" or "/something", never ending in "/"
};

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Parses "http://host[:port][/prefix]" (IPv6 hosts in brackets). On failure
// sets `error` and returns nullopt.
std::optional<Endpoint> ParseAddr(const std::string& addr, std::string& error) {
  constexpr std::string_view kScheme = "http://";
  if (!StartsWithIgnoreCase(addr, kScheme)) {
    if (StartsWithIgnoreCase(addr, "https://")) {
      error = "https is not supported, overlay server address: " + addr;
    } else {
      error = "overlay server address is not an http URL: \"" + addr + "\"";
    }
    return std::nullopt;
  }
  // The authority runs up to the first "/" and the path from it on; with no "/" the path is empty,
  // and so is the prefix.
  std::string_view rest = std::string_view(addr).substr(kScheme.size());
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Fills `error` and yields nullopt, so each check below can return it directly.
  auto bad = [&](const char* why) {
    error = std::string("bad overlay server address (") + why + "): \"" + addr + "\"";
    return std::nullopt;
  };
  // Rejecting "@" keeps user info out of the host; "?" or "#" would otherwise end up in the host
  // or the prefix.
  if (path.find_first_of("?#") != std::string_view::npos ||
      authority.find_first_of("?#@") != std::string_view::npos) {
    return bad("query, fragment or user info");
  }
  Endpoint ep;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("unclosed IPv6 bracket");
    ep.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("text after IPv6 host");
      portText = after.substr(1);
      if (portText.empty()) return bad("empty port");
    }
  } else {
    // Without brackets the first ":" splits host from port, so "::1" unbracketed leaves an empty
    // host and fails with "no host".
    std::size_t colon = authority.find(':');
    ep.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      if (portText.empty()) return bad("empty port");
    }
  }
  if (ep.host.empty()) return bad("no host");
  if (!portText.empty()) {
    // At most five digits keep the sum below 100000, so the int cannot overflow before the range
    // check; "0" and "65536" then fail that check.
    if (portText.size() > 5) return bad("port out of range");
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return bad("port is not a number");
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return bad("port out of range");
    ep.port = port;
  }
  // Trailing slashes are dropped so prefix + path never doubles a "/": "/api/" becomes "/api" and
  // "/" alone becomes "".
  ep.prefix = std::string(path);
  while (!ep.prefix.empty() && ep.prefix.back() == '/') ep.prefix.pop_back();
  return ep;
}

// Percent-encoding of a query value: unreserved characters stay, every other
// byte becomes %XX.
std::string QueryEscape(std::string_view s) {
  // Each escaped byte splits into its high and low nibble: a space (0x20) becomes "%20", "&"
  // (0x26) becomes "%26".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // The byte is passed as unsigned char, so values of 0x80 and above are valid arguments; under
    // the "C" locale they are not alphanumeric and get escaped.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keeps the text as it is except for bytes that cannot stand in an HTTP
// request line (controls, space, DEL), which are percent-encoded.
std::string RequestLineSafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Printable ASCII, including ";", "&" and "%", passes through, as do bytes of 0x80 and above;
    // "p 1;x" becomes "p%201;x".
    if (c <= 0x20 || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Pairs a readable phrase with the library's own name for the error in brackets; errors not listed
// keep "request failed".
std::string TransportErrorText(httplib::Error e) {
  const char* what = "request failed";
  switch (e) {
    case httplib::Error::Connection:
      what = "could not connect";
      break;
    case httplib::Error::ConnectionTimeout:
      what = "connect timed out";
      break;
    case httplib::Error::Read:
      what = "no response (read failed or timed out)";
      break;
    case httplib::Error::Write:
      what = "request could not be written (write failed or timed out)";
      break;
    case httplib::Error::BindIPAddress:
      what = "could not bind local address";
      break;
    case httplib::Error::Canceled:
      what = "canceled";
      break;
    default:
      break;
  }
  return std::string(what) + " [" + httplib::to_string(e) + "]";
}

// Any HTTP response, whatever its status, becomes a Reply; each caller decides what the status
// means.
struct Reply {
  int status = 0;
  std::string reason;
  std::string body;
};

// Sends one request. On a transport failure logs `failText` + the error at
// `failLevel` and returns nullopt.
std::optional<Reply> Exchange(const HOMP& homp, Verb verb, const std::string& path,
                              const std::string* body, std::string_view failText, int failLevel) {
  // Used only in failure messages; the request itself goes to prefix + path on the parsed host and
  // port.
  std::string url = homp.OverlayAddr + path;
  std::string error;
  try {
    // The address is parsed anew on every call, so a change to OverlayAddr applies to the next
    // request; on a parse error `error` already holds the reason and nothing is sent.
    auto ep = ParseAddr(homp.OverlayAddr, error);
    if (ep) {
      httplib::Client cli(ep->host, ep->port);
      // A zero or negative setting becomes 1 second, applied to connect, read and write alike.
      const time_t timeout = homp.TimeoutSeconds > 0 ? homp.TimeoutSeconds : 1;
      cli.set_connection_timeout(timeout, 0);
      cli.set_read_timeout(timeout, 0);
      cli.set_write_timeout(timeout, 0);
      // Paths are built ready to send: QueryOverlay encodes its parameters
      // and UserQuery must keep ";" as it is.
      cli.set_url_encode(false);
      const std::string target = ep->prefix + path;
      // A null body is sent as an empty payload; GET sends none.
      const std::string payload = body != nullptr ? *body : std::string();
      auto send = [&]() -> httplib::Result {
        switch (verb) {
          case Verb::Post:
            return cli.Post(target, payload, kJsonType);
          case Verb::Put:
            return cli.Put(target, payload, kJsonType);
          case Verb::Delete:
            return cli.Delete(target, payload, kJsonType);
          case Verb::Get:
            break;
        }
        // GET falls out of the switch here, so every path through the lambda returns a Result.
        return cli.Get(target);
      };
      httplib::Result res = send();
      // A 4xx or 5xx status still counts as a reply here.
      if (res) {
        return Reply{res->status, res->reason, res->body};
      }
      error = std::string(VerbName(verb)) + " " + url + ": " + TransportErrorText(res.error());
    }
  } catch (const std::exception& e) {
    error = std::string(VerbName(verb)) + " " + url + ": " + e.what();
  }
  // Single log point for every failure kind, at the level the caller chose and after its failText.
  Printf(failLevel, "{}{}", failText, error);
  return std::nullopt;
}

// An empty or malformed body yields a null Json value, which is handed to FromJson like any other.
Json DecodeBody(const std::string& body) {
  auto parsed = ParseJson(body);
  return parsed ? std::move(*parsed) : Json();
}

// A response body for the log: JSON bodies with their secrets masked, other
// bodies as they are.
std::string BodyForLog(const std::string& body) {
  // Bodies that parse are re-encoded compactly with secrets masked; others, empty ones included,
  // are logged verbatim.
  auto parsed = ParseJson(body);
  return parsed ? DumpJson(MaskSecrets(*parsed)) : body;
}

// PrintJson applies no threshold, so these records are written whatever log::LEVEL is.
void LogRecord(std::string_view header, const Json& record) {
  PrintJson(WORK, header, MaskSecrets(record));
}

}  // namespace

std::optional<HybridOverlayCreationResponseOverlayInfo> HOMP::CreateOverlay(
    const HybridOverlayCreation& req) const {
  Json j = req.ToJson();
  LogRecord("Create overlay", j);
  std::string body = DumpJson(j);
  // Failures are logged at ERROR here, unlike Join, Modification, Removal and Report, which use
  // WORK.
  auto reply = Exchange(*this, Verb::Post, "/homs", &body, "Create overlay error : ", ERROR);
  if (!reply) return std::nullopt;
  // Only 200 is accepted; 201 or any other status is logged with its body and gives nullopt.
  if (reply->status != 200) {
    Printf(ERROR, "Create overlay error : {} {} {}", reply->status, reply->reason,
           BodyForLog(reply->body));
    return std::nullopt;
  }
  auto rsp = HybridOverlayCreationResponse::FromJson(DecodeBody(reply->body));
  LogRecord("Create overlay resp", rsp.ToJson());
  // Only the overlay part of the response reaches the caller; the rest of the decoded record is
  // used only for the log.
  return std::move(rsp.OverlayInfo);
}

std::optional<HybridOverlayQueryResponse> HOMP::QueryOverlay(
    const std::optional<std::string>& overlayId, const std::optional<std::string>& title,
    const std::optional<std::string>& description) const {
  // Fallback for value_or, so absent parameters print as empty text.
  static const std::string kEmpty;
  Printf(WORK, "Query Overlay : Overlay ID:{}, Title:{}, Description:{}",
         overlayId.value_or(kEmpty), title.value_or(kEmpty), description.value_or(kEmpty));
  std::string query;
  // Example: overlayId absent, title "a b", description "" give "?title=a%20b"; when all are
  // absent or empty the query stays empty and the path is plain "/homs".
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (!value || value->empty()) return;
    query += query.empty() ? '?' : '&';
    query += key;
    query += '=';
    query += QueryEscape(*value);
  };
  add("overlay-id", overlayId);
  add("title", title);
  add("description", description);
  auto reply =
      Exchange(*this, Verb::Get, "/homs" + query, nullptr, "Query overlay error : ", ERROR);
  // No status check: an error reply is decoded like a success.
  if (!reply) return std::nullopt;
  auto rsp = HybridOverlayQueryResponse::FromJson(DecodeBody(reply->body));
  // Overlay is optional in this response; the channel lists are converted before logging, so the
  // log shows the converted form.
  if (rsp.Overlay) {
    for (auto& overlay : *rsp.Overlay) ConvertChannelAttribute(overlay.ServiceInfo.ChannelList);
  }
  LogRecord("Query overlay resp", rsp.ToJson());
  return rsp;
}

std::optional<HybridOverlayJoinResponse> HOMP::OverlayJoin(const HybridOverlayJoin& req,
                                                           bool recovery) const {
  Json j = req.ToJson();
  LogRecord("Join overlay", j);
  std::string body = DumpJson(j);
  // The flag is a fixed query string; with URL encoding off, the path goes out exactly as built.
  std::string path = recovery ? "/peer?recovery=true" : "/peer";
  // WORK level: this failure is logged only when log::LEVEL is at least 1.
  auto reply = Exchange(*this, Verb::Post, path, &body, "Join overlay error : ", WORK);
  if (!reply) return std::nullopt;
  auto rsp = HybridOverlayJoinResponse::FromJson(DecodeBody(reply->body));
  // The HTTP status overwrites any RspCode the body decoded into.
  rsp.RspCode = reply->status;
  // Converted unconditionally, since the overlay member here is not optional.
  ConvertChannelAttribute(rsp.Overlay.ServiceInfo.ChannelList);
  LogRecord("Join overlay resp", rsp.ToJson());
  return rsp;
}

std::optional<HybridOverlayModification> HOMP::OverlayModification(
    const HybridOverlayModification& req) const {
  Json j = req.ToJson();
  LogRecord("Modification overlay", j);
  std::string body = DumpJson(j);
  auto reply = Exchange(*this, Verb::Put, "/homs", &body, "Modification overlay error : ", WORK);
  if (!reply) return std::nullopt;
  // The response decodes into the same record type that was sent.
  auto rsp = HybridOverlayModification::FromJson(DecodeBody(reply->body));
  rsp.RspCode = reply->status;
  LogRecord("Modification overlay resp", rsp.ToJson());
  return rsp;
}

std::optional<HybridOverlayRemovalResponse> HOMP::OverlayRemoval(
    const HybridOverlayRemoval& req) const {
  Json j = req.ToJson();
  LogRecord("Remove overlay", j);
  std::string body = DumpJson(j);
  auto reply = Exchange(*this, Verb::Delete, "/homs", &body, "Remove overlay error : ", WORK);
  if (!reply) return std::nullopt;
  auto rsp = HybridOverlayRemovalResponse::FromJson(DecodeBody(reply->body));
  rsp.RspCode = reply->status;
  LogRecord("Remove overlay resp", rsp.ToJson());
  return rsp;
}

std::optional<HybridOverlayReportOverlay> HOMP::OverlayReport(
    const HybridOverlayReport& req) const {
  Json j = req.ToJson();
  LogRecord("Report Overlay", j);
  std::string body = DumpJson(j);
  auto reply = Exchange(*this, Verb::Post, "/peer/report", &body, "Report overlay error : ", WORK);
  if (!reply) return std::nullopt;
  auto rsp = HybridOverlayReportResponse::FromJson(DecodeBody(reply->body));
  LogRecord("Report Overlay resp", rsp.ToJson());
  // As in CreateOverlay, only the overlay member of the response is returned.
  return std::move(rsp.Overlay);
}

std::optional<HybridOverlayRefreshResponse> HOMP::OverlayRefresh(
    const HybridOverlayRefresh& req) const {
  // No record is logged in either direction; only a failed exchange writes a line.
  std::string body = DumpJson(req.ToJson());
  auto reply = Exchange(*this, Verb::Put, "/peer", &body, "Refresh overlay error : ", ERROR);
  if (!reply) return std::nullopt;
  return HybridOverlayRefreshResponse::FromJson(DecodeBody(reply->body));
}

std::optional<HybridOverlayLeaveResponse> HOMP::OverlayLeave(const HybridOverlayLeave& req) const {
  // Leave and UserQuery log fixed lines through Println, which adds the process id, instead of the
  // records.
  Println(WORK, "Send Overlay leave");
  std::string body = DumpJson(req.ToJson());
  auto reply = Exchange(*this, Verb::Delete, "/peer", &body, "Overlay leave error : ", ERROR);
  if (!reply) return std::nullopt;
  auto rsp = HybridOverlayLeaveResponse::FromJson(DecodeBody(reply->body));
  rsp.RspCode = reply->status;
  Println(WORK, "Recv Overlay leave resp");
  return rsp;
}

std::optional<HybridOverlayUserQueryResponse> HOMP::UserQuery(
    const HybridOverlayUserQuery& req) const {
  Println(WORK, "Send User Query");
  // The ids pass through RequestLineSafe only, so "&", "=" or ";" inside an id are sent as they
  // are.
  std::string path = "/peer?overlay-id=" + RequestLineSafe(req.OverlayId) +
                     "&peer-id=" + RequestLineSafe(req.PeerId);
  auto reply = Exchange(*this, Verb::Get, path, nullptr, "User Query error : ", ERROR);
  if (!reply) return std::nullopt;
  auto rsp = HybridOverlayUserQueryResponse::FromJson(DecodeBody(reply->body));
  rsp.RspCode = reply->status;
  Println(WORK, "Recv User Query resp");
  return rsp;
}

}  // namespace navo
