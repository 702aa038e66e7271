/*
 * Turns a join-peer registry entry and its cached media into JSON objects whose keys match the
 * field comments in the header. Byte fields are written with Base64Encode, a standard padded
 * Base64 encoder, and JoinPeerInfo::ToJson nests each media entry's own ToJson under
 * "caching-media".
 */
#include "session/join_peer.h"

namespace navo {

std::string Base64Encode(const std::uint8_t* data, std::size_t size) {
  static const char kTable[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started 3-byte group gives 4 characters. For example, 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((size + 2) / 3 * 4);
  std::size_t i = 0;
  // Only whole 3-byte groups are handled here. For 4 bytes the loop runs once and leaves i = 3, so
  // the one-byte tail branch below adds 2 characters plus "==".
  for (; i + 2 < size; i += 3) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += kTable[v & 63];
  }
  if (i + 1 == size) {
    unsigned v = data[i] << 16;
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == size) {
    unsigned v = (data[i] << 16) | (data[i + 1] << 8);
    out += kTable[(v >> 18) & 63];
    out += kTable[(v >> 12) & 63];
    out += kTable[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Json JoinPeerInfoCachingMedia::ToJson() const {
  Json j = Json::object();
  j["channel-id"] = ChannelId;
  j["sequence"] = Sequence;
  j["media"] = Base64Encode(Media.data(), Media.size());
  j["sign-media"] = Base64Encode(SignMedia.data(), SignMedia.size());
  return j;
}

Json JoinPeerInfo::ToJson() const {
  Json j = Json::object();
  j["peer-id"] = PeerId;
  j["display-name"] = DisplayName;
  // This is the Base64 of the PEM text itself, not of the DER inside it.
  j["public-key"] = Base64Encode(reinterpret_cast<const std::uint8_t*>(PublicKeyPEM.data()),
                                 PublicKeyPEM.size());
  if (PublicKey) {
    j["PublicKey"] = Json{{"N", PublicKey->ModulusDecimal()}, {"E", PublicKey->Exponent()}};
  } else {
    // An entry whose key has not been parsed, or failed to parse, shows null here.
    j["PublicKey"] = nullptr;
  }
  Json media = Json::array();
  for (const auto& m : CachingMedia) media.push_back(m.ToJson());
  j["caching-media"] = media;
  j["noti-to-app"] = NotiToApp;
  return j;
}

}  // namespace navo
