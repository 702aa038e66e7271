// Overlay-server operations of the session: create, query, join, refresh,
// report, leave and the end-of-service watch.
#include <time.h>

#include <chrono>
#include <thread>

#include "session/common.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {
namespace {

// "YYYYMMDDhhmmss" in local time; nullopt with `error` when it does not parse.
std::optional<std::chrono::system_clock::time_point> ParseLocal14(const std::string& text,
                                                                  std::string& error) {
  // Exactly 14 ASCII digits are required. This is also what keeps std::stoi below from throwing on
  // the fixed-width substrings.
  if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string::npos) {
    error = "parsing time \"" + text + "\": want 14 digits YYYYMMDDhhmmss";
    return std::nullopt;
  }
  std::tm tm{};
  auto num = [&](std::size_t pos, std::size_t len) { return std::stoi(text.substr(pos, len)); };
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_sec = num(12, 2);
  // -1 lets mktime decide from the local zone's rules whether daylight saving applies.
  tm.tm_isdst = -1;
  // Only field ranges are checked. Second 60 is accepted, and a day such as 31 in a 30-day month
  // passes and is normalised by mktime into the next month. Month digits "13" give tm_mon 12 and
  // fail here.
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 ||
      tm.tm_min > 59 || tm.tm_sec > 60) {
    error = "parsing time \"" + text + "\": value out of range";
    return std::nullopt;
  }
  // mktime reads the fields as local time and returns -1 when the time cannot be represented.
  std::time_t t = mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) {
    error = "parsing time \"" + text + "\": not representable";
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(t);
}

// A null pointer becomes nullopt, so the query leaves that criterion out; otherwise the text is
// copied.
std::optional<std::string> Opt(const std::string* text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

}  // namespace

OverlayInfo Common::CreateOverlay(const HybridOverlayCreation& creation) {
  // The local record takes the requested overlay values before the request. The server's response
  // is then merged over them, and the caller receives a fresh snapshot.
  UpdateOverlayInfo([&](OverlayInfo& o) { o.Copy(&creation.Overlay); });
  auto rsp = homp_.CreateOverlay(creation);
  UpdateOverlayInfo([&](OverlayInfo& o) { o.Copy(rsp); });
  return GetOverlayInfo();
}

bool Common::OverlayQuery(const std::string* overlayId, const std::string* title,
                          const std::string* description) {
  auto rsp = homp_.QueryOverlay(Opt(overlayId), Opt(title), Opt(description));
  // Returns false when the request fails or nothing matched. When several overlays match, only the
  // first is stored.
  if (!rsp || !rsp->Overlay || rsp->Overlay->empty()) return false;
  UpdateOverlayInfo([&](OverlayInfo& o) { o.Copy(&rsp->Overlay->front()); });
  return true;
}

// This and the following pass-throughs send the request as given and leave the local records
// unchanged.
std::optional<HybridOverlayQueryResponse> Common::QueryOverlay(const std::string* overlayId,
                                                               const std::string* title,
                                                               const std::string* description) {
  return homp_.QueryOverlay(Opt(overlayId), Opt(title), Opt(description));
}

std::optional<HybridOverlayModification> Common::OverlayModification(
    const HybridOverlayModification& modification) {
  return homp_.OverlayModification(modification);
}

std::optional<HybridOverlayRemovalResponse> Common::OverlayRemove(
    const HybridOverlayRemoval& removal) {
  return homp_.OverlayRemoval(removal);
}

std::optional<HybridOverlayRefreshResponse> Common::OverlayRefresh(
    const HybridOverlayRefresh& refresh) {
  return homp_.OverlayRefresh(refresh);
}

std::optional<HybridOverlayUserQueryResponse> Common::UserQuery(
    const HybridOverlayUserQuery& query) {
  return homp_.UserQuery(query);
}

std::optional<HybridOverlayJoinResponse> Common::OverlayJoin(bool recovery) {
  HybridOverlayJoin join;
  {
    std::lock_guard lock(recordMux_);
    // The "core"/"tree" defaults are written back into overlayInfo_, not just into the request, so
    // later reads see them too.
    if (overlayInfo_.Type.empty()) overlayInfo_.Type = "core";
    if (overlayInfo_.SubType.empty()) overlayInfo_.SubType = "tree";
    join.Overlay.OverlayId = overlayInfo_.OverlayId;
    join.Overlay.Type = overlayInfo_.Type;
    join.Overlay.SubType = overlayInfo_.SubType;
    join.Overlay.Auth = overlayInfo_.Auth;
    join.Peer.PeerId = peerInfo_.PeerId;
    join.Peer.Address = peerInfo_.Address;
    join.Peer.Auth = peerInfo_.Auth;
    join.Peer.Expires = peerConfig_.Expires;
    join.Peer.TicketId = peerInfo_.TicketId;
    join.Peer.DisplayName = peerInfo_.DisplayName;
  }
  return OverlayJoinBy(join, recovery);
}

std::optional<HybridOverlayJoinResponse> Common::OverlayJoinBy(const HybridOverlayJoin& join,
                                                               bool recovery) {
  auto rsp = homp_.OverlayJoin(join, recovery);
  // A response without an OverlayId counts as failure.
  if (!rsp || rsp->Overlay.OverlayId.empty()) return std::nullopt;
  // A recovery join returns right after the server answers. The local records, the registry and
  // the timers are left untouched.
  if (recovery) return rsp;

  std::string ownId;
  std::string displayName;
  {
    std::lock_guard lock(recordMux_);
    overlayInfo_.Copy(&rsp->Overlay);
    peerInfo_.TicketId = rsp->Peer.TicketId;
    if (rsp->Overlay.ServiceInfo.ChannelList) {
      for (const auto& ch : *rsp->Overlay.ServiceInfo.ChannelList) {
        // If several channels share a type, the last one in the list wins.
        if (ch.ChannelType == "control") controlChannelId_ = ch.ChannelId;
        if (ch.ChannelType == "video/feature") videoChannelId_ = ch.ChannelId;
      }
    }
    ownId = peerInfo_.PeerId;
    displayName = peerInfo_.DisplayName;
  }
  // Read after recordMux_ is released, since GetPublicKeyString takes keyMux_.
  std::string pem = GetPublicKeyString();
  {
    std::lock_guard lock(JoinPeerMux);
    // operator[] keeps any existing entry's CachingMedia and NotiToApp and overwrites only the
    // identity and key fields.
    JoinPeerInfo& entry = joinPeerMap_[ownId];
    entry.PeerId = ownId;
    entry.DisplayName = displayName;
    entry.PublicKeyPEM = pem;
    // Clearing the cache makes the next GetJoinPeerPublicKey parse the PEM just stored.
    entry.PublicKey.reset();  // parsed when first needed
  }

  if (rsp->Peer.Expires > 0) {
    const std::int64_t expires = rsp->Peer.Expires;
    {
      std::lock_guard lock(recordMux_);
      peerConfig_.Expires = expires;
    }
    // The refresh runs at 0.8 x the granted lifetime. When that rounds down to
    // zero whole seconds (a lifetime of one second), refresh every 800 ms
    // rather than spinning or never refreshing.
    std::int64_t seconds = static_cast<std::int64_t>(0.8 * static_cast<double>(expires));
    std::chrono::milliseconds period =
        seconds > 0 ? std::chrono::milliseconds(seconds * 1000) : std::chrono::milliseconds(800);
    // One refresh loop per process: a later join only changes its period.
    refreshPeriodMs_ = period.count();
    // exchange returns the previous value, so only the first caller to see false starts the
    // thread.
    if (!refreshLoopRunning_.exchange(true)) Go([this] { RefreshLoop(); });
  }
  if (!rsp->Overlay.ServiceInfo.EndDatetime.empty()) {
    Go([this] { EndOfServiceWatch(); });
  }
  return rsp;
}

void Common::RefreshLoop() {
  // Each deadline advances from the previous one, not from the current time, so the time a refresh
  // request takes does not push the schedule later. The period is re-read every cycle, so a new
  // value from a later join applies after the current sleep.
  auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(refreshPeriodMs_.load());
  while (true) {
    std::this_thread::sleep_until(next);
    next += std::chrono::milliseconds(refreshPeriodMs_.load());
    // The leave flag is checked after waking, so a leave that happens during the sleep stops the
    // loop before another refresh is sent.
    if (LeaveOverlay) return;
    HybridOverlayRefresh refresh;
    {
      std::lock_guard lock(recordMux_);
      refresh.Overlay.OverlayId = overlayInfo_.OverlayId;
      refresh.Peer.PeerId = peerInfo_.PeerId;
      refresh.Peer.Address = peerInfo_.Address;
      refresh.Peer.Auth = peerInfo_.Auth;
    }
    homp_.OverlayRefresh(refresh);
  }
}

// Polls once a second. EndDatetime is re-read on each pass, so a change made by a later overlay
// update is picked up, and an empty value ends the watch.
void Common::EndOfServiceWatch() {
  while (!LeaveOverlay) {
    std::string end;
    std::string overlayId;
    {
      std::lock_guard lock(recordMux_);
      end = overlayInfo_.ServiceInfo.EndDatetime;
      overlayId = overlayInfo_.OverlayId;
    }
    if (end.empty()) return;
    std::string error;
    auto when = ParseLocal14(end, error);
    if (!when) {
      // An unparsable end time is logged and retried every second until the overlay is left.
      Println(ERROR, "Failed to parse end datetime:", error);
    } else if (*when < std::chrono::system_clock::now()) {
      // The flag is set before the leave request, which also stops RefreshLoop at its next wake.
      LeaveOverlay = true;
      OverlayLeaveBy(overlayId);
      if (auto cb = GetSessionTerminationCallback()) cb(overlayId, PeerOriginId());
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

std::optional<HybridOverlayReportOverlay> Common::OverlayReportBy(const std::string& overlayId) {
  HybridOverlayReport report;
  report.Overlay.OverlayId = overlayId;
  {
    std::lock_guard lock(recordMux_);
    report.Peer.PeerId = peerInfo_.PeerId;
    report.Peer.Auth = peerInfo_.Auth;
  }
  // GetPeerStatus is called outside recordMux_.
  report.Status = GetPeerStatus();
  return homp_.OverlayReport(report);
}

void Common::OverlayReport() {
  std::string overlayId;
  {
    std::lock_guard lock(recordMux_);
    // Only the id is read under the lock, so the server request runs without holding recordMux_.
    overlayId = overlayInfo_.OverlayId;
  }
  OverlayReportBy(overlayId);
}

std::optional<HybridOverlayLeaveResponse> Common::OverlayLeaveBy(const std::string& overlayId) {
  // With no overlay id, no request is sent.
  if (overlayId.empty()) return std::nullopt;
  HybridOverlayLeave leave;
  leave.Overlay.OverlayId = overlayId;
  {
    std::lock_guard lock(recordMux_);
    leave.Overlay.Auth = overlayInfo_.Auth;
    leave.Peer.PeerId = peerInfo_.PeerId;
    leave.Peer.Auth = peerInfo_.Auth;
  }
  auto rsp = homp_.OverlayLeave(leave);
  Println(INFO, "Overlay leave response:", ToPlain(rsp));
  return rsp;
}

std::optional<HybridOverlayLeaveResponse> Common::OverlayLeave() {
  std::string overlayId;
  {
    std::lock_guard lock(recordMux_);
    overlayId = overlayInfo_.OverlayId;
  }
  return OverlayLeaveBy(overlayId);
}

bool Common::CheckOwner(const std::string& peerId) const {
  std::lock_guard lock(recordMux_);
  // Both ids pass through OriginId before they are compared.
  return OriginId(overlayInfo_.OwnerId) == OriginId(peerId);
}

}  // namespace navo
