// Tree scan: traces the primary-link tree outwards from this peer; every leaf
// answers with the path to it, relayed back along the recorded via list.
#include <chrono>

#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/codes.h"
#include "support/logger.h"

namespace navo {
namespace {

// ["peer id", "address"] or ["peer id", "ticket id", "address"] entries.
using HopList = std::vector<std::vector<std::string>>;

// Reads a hop list leniently. A missing or non-array list gives no hops, a non-array entry gives
// an empty hop, and a non-string element becomes an empty string, so callers must check hop sizes.
HopList Hops(const Json* list) {
  HopList out;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& entry : *list) {
    std::vector<std::string> hop;
    if (entry.is_array()) {
      for (const auto& v : entry) hop.push_back(v.is_string() ? v.get<std::string>() : "");
    }
    out.push_back(std::move(hop));
  }
  return out;
}

// Null unless `params` is an object whose exact "overlay" member is an object.
Json* Overlay(Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("overlay");
  return it != params.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::int64_t WebrtcConnect::SendScanTree() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // cseq is the sub-second part of the clock in nanoseconds, from 0 to 999,999,999; 5,250,000,000
  // ns since the epoch gives 250,000,000. It is stored so that RecvScanTree can recognize this
  // peer's own request when it comes back.
  const std::int64_t cseq = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() %
                            1'000'000'000;
  currentScanTreeCSeq_ = cseq;
  const navo::PeerInfo self = GetPeerInfo();
  Json req = {{"req-code", ReqCode_ScanTree},
              {"req-params",
               {{"cseq", cseq},
                {"overlay",
                 {{"overlay-id", GetOverlayInfo().OverlayId},
                  {"via", Json::array({Json::array({self.PeerId, self.Address})})},
                  {"path", nullptr}}},
                {"peer",
                 {{"peer-id", self.PeerId}, {"address", self.Address}, {"ticket-id", self.TicketId}}}}}};
  for (const auto& link : allPrimary()) {
    link->SendHeader(req);
    Println(WORK, link->ToPeerId, "Send ScanTree:", DumpJson(req));
  }
  return cseq;
}

void WebrtcConnect::RecvScanTree(const std::shared_ptr<Peer>& link, const Json& header) {
  Println(WORK, link->ToPeerId, "Recv ScanTree:", DumpJson(header));
  const Json* rp = FindKey(header, "req-params");
  if (rp == nullptr || !rp->is_object()) return;
  Json params = *rp;
  std::int64_t cseq = 0;
  ReadInt(params, "cseq", cseq);
  if (cseq == currentScanTreeCSeq_) return;  // this peer's own scan
  const navo::PeerInfo self = GetPeerInfo();
  auto primaries = allPrimary();
  Json rsp = {{"rsp-code", RspCode_ScanTreeLeaf}, {"rsp-params", params}};
  Json* overlay = Overlay(rsp["rsp-params"]);
  if (overlay == nullptr) return;
  // A peer with fewer than two primary links answers as a leaf. It puts itself at the front of
  // path as [id, ticket id, address] and replies only to the sender.
  if (primaries.size() < 2) {
    Json path = Json::array({Json::array({self.PeerId, std::to_string(self.TicketId), self.Address})});
    if (auto it = overlay->find("path"); it != overlay->end() && it->is_array()) {
      for (const auto& hop : *it) path.push_back(hop);
    }
    (*overlay)["path"] = path;
    link->SendHeader(rsp);
    Println(WORK, link->ToPeerId, "Send ScanTree response:", DumpJson(rsp));
    return;
  }
  // Otherwise it tells the sender it is not a leaf, puts itself at the front of via, and forwards
  // the request to every other primary link.
  rsp["rsp-code"] = RspCode_ScanTreeNonLeaf;
  link->SendHeader(rsp);
  Println(WORK, link->ToPeerId, "Send ScanTree response:", DumpJson(rsp));
  Json req = header;
  Json* reqOverlay = Overlay(req["req-params"]);
  Json via = Json::array({Json::array({self.PeerId, self.Address})});
  if (auto it = reqOverlay->find("via"); it != reqOverlay->end() && it->is_array()) {
    for (const auto& hop : *it) via.push_back(hop);
  }
  (*reqOverlay)["via"] = via;
  for (const auto& other : primaries) {
    if (other == link) continue;
    other->SendHeader(req);
    Println(WORK, other->ToPeerId, "Broadcast ScanTree:", DumpJson(req));
  }
}

void WebrtcConnect::RecvScanTreeResponse(const std::shared_ptr<Peer>& link, const Json& header) {
  Println(WORK, link->ToPeerId, "Recv ScanTree response:", DumpJson(header));
  std::int64_t code = 0;
  ReadInt(header, "rsp-code", code);
  // Non-leaf responses stop here; only leaf responses are relayed back.
  if (code == RspCode_ScanTreeNonLeaf) return;
  Json rsp = header;
  Json* params = nullptr;
  if (auto it = rsp.find("rsp-params"); it != rsp.end()) params = &*it;
  Json* overlay = params ? Overlay(*params) : nullptr;
  if (overlay == nullptr) return;
  HopList via = Hops(overlay->contains("via") ? &(*overlay)["via"] : nullptr);
  const navo::PeerInfo self = GetPeerInfo();
  // An empty via list or a hop without an address cannot be routed.
  if (via.empty() || via.front().size() < 2) return;
  // via[0] must be this peer, because each relay removes its own hop before sending on. A single
  // remaining hop means this peer started the scan.
  if (via.front()[0] != self.PeerId) {
    Println(ERROR, "ScanTree response error: via[0] != me");
    return;
  }
  if (via.size() == 1) return;  // arrived at the scanning peer
  const std::string removedAddress = via.front()[1];
  via.erase(via.begin());
  if (via.front().size() < 2) return;
  (*overlay)["via"] = via;
  Println(INFO, "ScanTree response relay:", DumpJson((*overlay)["via"]));
  // This peer is put at the front of path with the address from its removed via hop. The response
  // then goes to the link whose peer id equals the new via[0]; if there is no such link, it is
  // dropped.
  Json path = Json::array({Json::array({self.PeerId, std::to_string(self.TicketId), removedAddress})});
  if (auto it = overlay->find("path"); it != overlay->end() && it->is_array()) {
    for (const auto& hop : *it) path.push_back(hop);
  }
  (*overlay)["path"] = path;
  const std::string next = via.front()[0];
  for (const auto& candidate : Links()) {
    Println(INFO, "~~~~~~~~~~~ topeer:", candidate->ToPeerId);
    if (candidate->ToPeerId != next) continue;
    Println(INFO, "~!!!!!!!!!!!!! send scan rel peer:", candidate->ToPeerId);
    candidate->SendHeader(rsp);
    Println(WORK, candidate->ToPeerId, "Send ScanTree response:", DumpJson(rsp));
    return;
  }
}

}  // namespace navo
