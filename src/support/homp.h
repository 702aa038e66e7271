// Client of the overlay server's REST interface.
//
// Every operation makes one HTTP request on a fresh connection to
// OverlayAddr + path, with the JSON encoding of the request record as the body
// (content type "application/json"), and blocks until the exchange ends. No
// retry is made. An absent result means a transport failure (no HTTP
// response: refused, unresolved, timed out, or an OverlayAddr that is not a
// plain "http://host[:port][/prefix]" URL); the failure is logged with the
// operation's error text. An HTTP error status is not a failure (except for
// CreateOverlay): the operations that carry RspCode set it to the HTTP status.
// A body that is empty or not JSON decodes to an empty record.
//
// Secrets ("password", "admin_key", "access_key", "admin-key") are masked in
// every record written to the log; the records sent are not changed.
//
// The client keeps no state between calls, so calls from several tasks at
// once are independent.
#pragma once

#include <optional>
#include <string>

#include "support/records.h"

namespace navo {

class HOMP {
 public:
  // Base URL of the overlay server, without a trailing slash.
  std::string OverlayAddr = "http://127.0.0.1:8081";
  // Connect, read and write timeout of each request, in seconds (values below
  // 1 are taken as 1). A timed-out request is a transport failure.
  int TimeoutSeconds = 10;

  // POST /homs. Only HTTP 200 is success; any other status is logged at ERROR
  // ("Create overlay error : " + status code, reason and body) and gives
  // absent. Returns the response's "overlay" member.
  std::optional<HybridOverlayCreationResponseOverlayInfo> CreateOverlay(
      const HybridOverlayCreation& req) const;

  // GET /homs with the query parameters overlay-id, title and description,
  // each only when present and not empty (URL-encoded); none gives a plain
  // GET /homs. Channel attributes of every listed overlay are converted.
  std::optional<HybridOverlayQueryResponse> QueryOverlay(
      const std::optional<std::string>& overlayId, const std::optional<std::string>& title,
      const std::optional<std::string>& description) const;

  // POST /peer (with "?recovery=true" when `recovery`). RspCode = HTTP status;
  // the channel attributes of the overlay's service are converted.
  std::optional<HybridOverlayJoinResponse> OverlayJoin(const HybridOverlayJoin& req,
                                                       bool recovery) const;

  // PUT /homs. RspCode = HTTP status.
  std::optional<HybridOverlayModification> OverlayModification(
      const HybridOverlayModification& req) const;

  // DELETE /homs with the removal record as body. RspCode = HTTP status.
  std::optional<HybridOverlayRemovalResponse> OverlayRemoval(const HybridOverlayRemoval& req) const;

  // POST /peer/report. Returns the response's "overlay" member.
  std::optional<HybridOverlayReportOverlay> OverlayReport(const HybridOverlayReport& req) const;

  // PUT /peer. Writes no log line unless the exchange fails.
  std::optional<HybridOverlayRefreshResponse> OverlayRefresh(const HybridOverlayRefresh& req) const;

  // DELETE /peer with the leave record as body. RspCode = HTTP status.
  std::optional<HybridOverlayLeaveResponse> OverlayLeave(const HybridOverlayLeave& req) const;

  // GET /peer?overlay-id=<id>&peer-id=<id> with the ids as they are (";" is
  // not encoded; only bytes that cannot stand in a request line, i.e. control
  // characters and spaces, are percent-encoded). RspCode = HTTP status.
  std::optional<HybridOverlayUserQueryResponse> UserQuery(const HybridOverlayUserQuery& req) const;
};

}  // namespace navo
