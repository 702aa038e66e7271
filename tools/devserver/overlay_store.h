// In-memory state of the development overlay server: overlays, their members
// and the members' last reported link status.
//
// Every operation takes the request as it arrived (body text or query values),
// validates it completely before changing anything, and returns the HTTP
// status with the JSON body to answer. Nothing here throws on outside input.
// All operations are safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace navo::devserver {

// One answer: HTTP status and JSON body.
struct Reply {
  int status = 200;
  Json body;
};

struct StoreOptions {
  std::int64_t expires_seconds = 30;  // registration time granted to each join and refresh
  std::size_t max_peers = 5;          // members listed at most in a join answer
};

class OverlayStore {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OverlayStore(StoreOptions options);

  // POST /homs: registers a new overlay under a fresh unique id.
  Reply Create(std::string_view body);
  // GET /homs: overlays matching every given (non-empty) filter. `overlay_id`
  // matches exactly; `title` and `description` match when the overlay's own or
  // its service's text contains them.
  Reply Query(const std::string& overlay_id, const std::string& title,
              const std::string& description);
  // PUT /homs: owner-only change of title, description, auth, service and ownership.
  Reply Modify(std::string_view body);
  // DELETE /homs: owner-only removal of an overlay and all its members.
  Reply Remove(std::string_view body);
  // POST /peer: admits a member (or refreshes a recovering one) and lists other members.
  Reply Join(std::string_view body, bool recovery);
  // PUT /peer: extends a membership.
  Reply Refresh(std::string_view body);
  // DELETE /peer: removes a membership.
  Reply Leave(std::string_view body);
  // POST /peer/report: stores a member's link status.
  Reply Report(std::string_view body);
  // GET /peer: a member's public key and display name.
  Reply UserQuery(const std::string& overlay_id, const std::string& peer_id);
  // GET /status: every overlay with its members, tickets, time left and last status.
  Json Status();

  // Drops every membership whose registration ran out before `now`; returns
  // the dropped peer ids as "overlay-id/peer-id".
  std::vector<std::string> DropExpired(Clock::time_point now);

 private:
  struct Member {
    std::string peer_id;
    std::string address;
    std::string password;
    std::string public_key;
    std::string display_name;
    std::int64_t ticket = 0;
    Clock::time_point deadline;
    Json status;  // last reported PeerStatus; null before the first report
  };

  struct Overlay {
    std::string id;
    std::string title;
    std::string type;
    std::string sub_type;
    std::string owner_id;
    std::string description;
    std::int64_t heartbeat_interval = 0;
    std::int64_t heartbeat_timeout = 0;
    std::string auth_type;
    std::string admin_key;
    std::string access_key;
    std::optional<std::vector<std::string>> peer_list;
    Json cr_policy;     // null when absent
    Json service_info;  // always an object
    std::int64_t next_ticket = 1;
    std::map<std::string, Member> members;  // by full peer id
  };

  std::string NewOverlayIdLocked();
  static Json PublicAuth(const Overlay& overlay);
  static std::vector<const Member*> MembersByTicket(const Overlay& overlay);
  static std::string EffectiveTitle(const Overlay& overlay);

  const StoreOptions options_;
  std::mutex mu_;
  std::map<std::string, Overlay> overlays_;  // by overlay id
  std::mt19937_64 random_;
};

}  // namespace navo::devserver
