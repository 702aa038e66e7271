// One member of the overlay as this peer knows it (the join-peer registry).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session/crypto.h"
#include "support/json.h"

namespace navo {

struct JoinPeerInfoCachingMedia {
  std::string ChannelId;               // "channel-id"
  std::int64_t Sequence = 0;           // "sequence"
  std::vector<std::uint8_t> Media;     // "media" (Base64 in JSON)
  std::vector<std::uint8_t> SignMedia; // "sign-media": signature over Media

  Json ToJson() const;
};

struct JoinPeerInfo {
  std::string PeerId;                        // "peer-id"
  std::string DisplayName;                   // "display-name"
  std::string PublicKeyPEM;                  // "public-key" (PEM bytes, Base64 in JSON)
  std::optional<RsaPublicKey> PublicKey;     // "PublicKey": parsed cache, {"N","E"}
  std::vector<JoinPeerInfoCachingMedia> CachingMedia;  // "caching-media"
  bool NotiToApp = false;                    // "noti-to-app"

  Json ToJson() const;
};

// Keyed by full peer id; guarded by the session's JoinPeerMux.
using JoinPeerMap = std::map<std::string, JoinPeerInfo>;

std::string Base64Encode(const std::uint8_t* data, std::size_t size);

}  // namespace navo
