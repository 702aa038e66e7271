// The data-plane operations the tree procedures call: buffermaps and
// recovery of cached data, the join-peer registry learnt from a parent, the
// join notification, cached media, and requests carrying data.
//
// This agent keeps no data cache yet and has no broadcast sender: its
// buffermap is empty, there is nothing to push, pull or fetch, and no join
// notification can be sent. Each of these says so in the log where a user
// could otherwise expect an effect.
#include "links/peer.h"
#include "links/webrtc_connect.h"
#include "support/logger.h"

namespace navo {
namespace {
// Public keys in a primary answer are SubjectPublicKeyInfo PEM texts of
// 2048-bit keys, 459 bytes each.
constexpr std::size_t kPemLength = 459;
}  // namespace

Json WebrtcConnect::GetBuffermap() { return Json::array(); }

void WebrtcConnect::checkBuffermapForBroadcast(const std::optional<Json>& /*buffermap*/) {}

void WebrtcConnect::recoveryDataForPull() {}

void WebrtcConnect::checkMedia() {}

void WebrtcConnect::sendJoinNoti() {
  Println(WORK, "join notification not sent: this agent has no broadcast sender");
}

void WebrtcConnect::HandleDataRequest(const std::shared_ptr<Peer>& link, std::int64_t code,
                                      const Json& /*header*/,
                                      const std::vector<std::uint8_t>& /*rest*/) {
  Println(WORK, link->ToPeerId, "request not handled by this agent:", code);
}

void WebrtcConnect::checkJoinPeers(const PrimaryPeerResponseExtensionHeader& peers,
                                   std::span<const std::uint8_t> payload) {
  PrintJson(WORK, "checkJoinPeers", peers.ToJson()["peers"]);
  if (peers.Peers.empty()) return;
  struct Announce {
    std::string peerId, displayName;
  };
  std::vector<Announce> announce;
  {
    std::lock_guard lock(JoinPeerMux);
    std::size_t pos = 0;
    for (const auto& item : peers.Peers) {
      JoinPeerInfo& entry = GetJoinPeers()[item.PeerId];
      entry.PeerId = item.PeerId;
      entry.DisplayName = item.DisplayName;
      if (!entry.NotiToApp) {
        announce.push_back({entry.PeerId, entry.DisplayName});
        entry.NotiToApp = true;
      }
      Json list = Json::array();
      for (const auto& a : announce) list.push_back(a.peerId);
      PrintJson(WORK, "joinPeersForNoti", list);
      if (item.PublicKey) {
        // A payload that ends early leaves this and later keys missing.
        if (pos + kPemLength <= payload.size()) {
          if (!entry.PublicKey) {
            entry.PublicKeyPEM.assign(reinterpret_cast<const char*>(payload.data() + pos),
                                      kPemLength);
            entry.PublicKey = ParsePublicKey(entry.PublicKeyPEM);
            if (!entry.PublicKey) entry.PublicKeyPEM.clear();
          }
        }
        pos += kPemLength;
      }
      for (const auto& cached : item.CachedData) {
        bool have = false;
        for (const auto& m : entry.CachingMedia) have = have || m.ChannelId == cached.ChannelId;
        if (!have) entry.CachingMedia.push_back({cached.ChannelId, cached.Sequence, {}, {}});
      }
    }
  }
  // Application callbacks arrive with the application API.
}

}  // namespace navo
