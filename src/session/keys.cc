// Keys and signatures of the session, and the join-peer registry's key lookup.
#include <fstream>
#include <sstream>

#include "session/common.h"
#include "support/codes.h"
#include "support/logger.h"

namespace navo {

bool Common::SetPrivateKey(const RsaPrivateKey& key) {
  std::string error;
  std::optional<std::string> pem;
  {
    std::lock_guard lock(keyMux_);
    privateKey_ = key;
    pem = PublicKeyPem(key, error);
    if (!pem) {
      Println(ERROR, "Failed to marshal public key.");
      return false;
    }
    publicKeyPEM_ = *pem;
  }
  // The log and the peer-record update happen after keyMux_ is released, so UpdatePeerInfo never
  // runs while the key lock is held.
  Println(INFO, "publicKeyPEM : ", *pem);
  UpdatePeerInfo([&](navo::PeerInfo& p) { p.Auth.PublicKey = *pem; });
  return true;
}

bool Common::SetPrivateKeyFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  // A file that cannot be opened or read is reported the same way as a missing one.
  if (!in || in.bad()) {
    Println(ERROR, "No RSA private key found:", path);
    return false;
  }
  PrivateKeyParseResult parsed = ParsePrivateKeyPem(ss.str());
  if (parsed.status == PrivateKeyParseStatus::kNoPemBlock) {
    // Nothing that looks like a key: the stored key stays as it is.
    Println(ERROR, "No PEM block found in RSA private key file:", path);
    return false;
  }
  // A wrong label is only logged. The key still loads if its content is valid PKCS#1.
  if (parsed.label != kRsaPrivateKeyLabel) {
    Println(ERROR, "RSA private key is of the wrong type :", parsed.label);
  }
  // kNotPkcs1 lands here.
  if (parsed.status != PrivateKeyParseStatus::kOk || !parsed.key) {
    Println(ERROR, "ParsePKCS1PrivateKey error:", parsed.error);
    return false;
  }
  return SetPrivateKey(*parsed.key);
}

std::string Common::GetPublicKeyString() const {
  std::lock_guard lock(keyMux_);
  return publicKeyPEM_;
}

// Maps each parse status to a log line. kNoPemBlock and kNotRsa also log the PEM text itself.
std::optional<RsaPublicKey> Common::ParsePublicKey(const std::string& pem) const {
  PublicKeyParseResult parsed = ParsePublicKeyPem(pem);
  switch (parsed.status) {
    case PublicKeyParseStatus::kOk:
      return parsed.key;
    case PublicKeyParseStatus::kEmpty:
      Println(ERROR, "!!!! Failed to parse public key. keystring is 0 !!!!");
      return std::nullopt;
    case PublicKeyParseStatus::kNotSubjectPublicKeyInfo:
      Println(ERROR, "!!!! Failed to parse public key. !!!!");
      return std::nullopt;
    case PublicKeyParseStatus::kNoPemBlock:
    case PublicKeyParseStatus::kNotRsa:
      Println(ERROR, "ParsePublicKey error", pem);
      return std::nullopt;
  }
  // Reached only for a status value outside the enum.
  return std::nullopt;
}

std::vector<std::uint8_t> Common::SignStruct(const Json& record) const {
  std::optional<RsaPrivateKey> key;
  {
    std::lock_guard lock(keyMux_);
    // Only the handle is copied under the lock. It shares the immutable key object, so signing
    // runs without holding keyMux_.
    key = privateKey_;
  }
  if (!key) {
    Println(ERROR, "SignStruct private key is nil");
    return {};
  }
  // Same encoder as the extension headers on the wire: the bytes signed are
  // the bytes sent.
  std::string bytes = DumpJson(record);
  std::string error;
  auto sig = SignSha256(*key, bytes, error);
  if (sig.empty()) Println(ERROR, "SignStruct sign error:", error);
  return sig;
}

std::vector<std::uint8_t> Common::SignData(std::span<const std::uint8_t> data) const {
  std::optional<RsaPrivateKey> key;
  {
    std::lock_guard lock(keyMux_);
    key = privateKey_;
  }
  if (!key) {
    Println(ERROR, "SignData private key is nil");
    return {};
  }
  std::string error;
  auto sig = SignSha256(*key, data, error);
  if (sig.empty()) Println(ERROR, "SignData sign error:", error);
  return sig;
}

bool Common::VerifyData(std::span<const std::uint8_t> data,
                        std::span<const std::uint8_t> signature,
                        const std::optional<RsaPublicKey>& key) const {
  // A missing key fails quietly, without a log line.
  if (!key) return false;
  std::string error;
  if (VerifySha256(*key, data, signature, error)) return true;
  Println(ERROR, "VerifyData error:", error);
  return false;
}

// Resolves a peer's key in three steps: the cached parsed key, then the stored PEM, then a
// UserQuery to the overlay server. JoinPeerMux stays held through the server request. try_emplace
// leaves an entry in the map even when no key is found.
std::optional<RsaPublicKey> Common::GetJoinPeerPublicKey(const std::string& peerId) {
  std::lock_guard lock(JoinPeerMux);
  auto [it, inserted] = joinPeerMap_.try_emplace(peerId);
  JoinPeerInfo& entry = it->second;
  if (inserted) entry.PeerId = peerId;
  if (entry.PublicKey) return entry.PublicKey;
  if (!entry.PublicKeyPEM.empty()) {
    // A failed parse stores nullopt, so the next call parses the same PEM again.
    entry.PublicKey = ParsePublicKey(entry.PublicKeyPEM);
    return entry.PublicKey;
  }
  HybridOverlayUserQuery query;
  {
    // Here recordMux_ is taken while JoinPeerMux is held.
    std::lock_guard rl(recordMux_);
    query.OverlayId = overlayInfo_.OverlayId;
  }
  query.PeerId = peerId;
  auto rsp = homp_.UserQuery(query);
  // On a transport failure or a non-success code the entry keeps an empty PEM, so a later call
  // queries the server again.
  if (rsp && rsp->RspCode == RspCode_Success) {
    if (!rsp->Peer.DisplayName.empty()) entry.DisplayName = rsp->Peer.DisplayName;
    if (rsp->Peer.Auth && !rsp->Peer.Auth->PublicKey.empty()) {
      entry.PublicKeyPEM = rsp->Peer.Auth->PublicKey;
      entry.PublicKey = ParsePublicKey(entry.PublicKeyPEM);
    }
  }
  return entry.PublicKey;
}

}  // namespace navo
