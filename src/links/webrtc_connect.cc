#include "links/webrtc_connect.h"

#include <thread>

#include "support/codes.h"
#include "support/logger.h"

namespace navo {
namespace {

std::string PeerListText(const std::vector<navo::PeerInfo>& peers) {
  Json list = Json::array();
  for (const auto& p : peers) {
    Json j = p.ToJson();
    if (Json* auth = j.contains("auth") ? &j["auth"] : nullptr; auth && auth->is_object()) {
      auth->erase("password");  // never log another member's secret
    }
    list.push_back(std::move(j));
  }
  return DumpJson(list);
}

}  // namespace

WebrtcConnect::WebrtcConnect() = default;
WebrtcConnect::~WebrtcConnect() = default;

void WebrtcConnect::Init(const std::string& peerId, const std::string& configPath) {
  CommonInit(peerId, configPath);
  const ClientConfig client = GetClientConfig();
  UpdatePeerInfo([&](navo::PeerInfo& p) { p.Address = client.SignalingServerAddr; });
}

std::optional<HybridOverlayJoinResponse> WebrtcConnect::Join(bool recovery,
                                                             const std::string& accessKey) {
  if (!accessKey.empty()) {
    UpdateOverlayInfo([&](navo::OverlayInfo& o) { o.Auth.AccessKey = accessKey; });
  }
  auto rsp = OverlayJoin(recovery);
  if (!rsp) {
    Println(ERROR, "Failed to join overlay.");
    return std::nullopt;
  }
  return rsp;
}

void WebrtcConnect::JoinAndConnect(bool recovery, const std::string& accessKey) {
  if (GetPublicKeyString().empty()) {
    Println(ERROR, "Failed to get public key !!!");
    return;
  }
  const PeerConfig config = GetPeerConfig();
  std::int64_t allowed = 1;
  if (config.RetryOverlayJoin) allowed = config.RetryOverlayJoinCount > 0 ? config.RetryOverlayJoinCount : 1;

  std::int64_t attempt = 0;
  while ((recovery || attempt < allowed) && !LeaveOverlay) {
    ++attempt;
    Println(INFO, "Overlay join count", attempt);
    auto rsp = Join(recovery || attempt > 1, accessKey);
    if (!rsp) return;
    const std::int64_t code = rsp->RspCode;
    if (code == RspCode_Success || code == RspCode_TreeSuccess) {
      const auto& peers = rsp->Overlay.Status.PeerInfoList;
      if (peers.empty()) {
        Println(ERROR, "Overlay peer list is empty.");
        return;
      }
      Println(INFO, "Overlay Peer list: ", PeerListText(peers));
      if (ConnectToPeers(peers, recovery)) return;
      continue;
    }
    if (code == RspCode_AuthFailed2) {
      Println(ERROR, "Access key is wrong or dosen't have authority.");
      return;
    }
    Println(ERROR, "Failed to join overlay. RspCode:", code);
    return;
  }
}

bool WebrtcConnect::ConnectToPeers(const std::vector<navo::PeerInfo>& /*peers*/,
                                   bool /*recovery*/) {
  // This build has no peer links yet: the pass cannot connect to anybody.
  Println(ERROR, "Peer links are not available in this build; not connecting to the listed peers.");
  return true;  // ends the join driver: retrying cannot change the outcome
}

void WebrtcConnect::Release(std::shared_ptr<LeaveResponseQueue> result) {
  Println(INFO, " !!! Release overlay !!!");
  std::optional<HybridOverlayLeaveResponse> response = HybridOverlayLeaveResponse{};
  response->RspCode = RspCode_Success;
  response->Overlay.OverlayId = GetOverlayInfo().OverlayId;

  if (!LeaveOverlay) {
    response = OverlayLeaveBy(response->Overlay.OverlayId);
    if (!response || response->RspCode != RspCode_Success) {
      result->PutFor(response, kReleaseHandOver);
      result->Close();
      return;
    }
  }
  LeaveOverlay = true;
  // Nobody may be waiting for the result any more (the caller gives up after
  // its own wait): the hand-over is bounded so this task always ends.
  result->PutFor(response, kReleaseHandOver);
  result->Close();
}

}  // namespace navo
