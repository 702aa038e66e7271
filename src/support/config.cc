/*
 * Loads the agent's two JSON configuration files into ClientConfig and PeerConfig and writes them
 * back as JSON under the same key names. ReadClientConfig and ReadPeerConfig build the path, read
 * the whole file and pass the text to the matching Decode function. Each Decode function starts
 * from the struct's defaults and applies each key through the json support helpers. Any failure
 * along the way, whether no file, an unreadable file, bad JSON or a non-object top level, leaves
 * the defaults in place. ReadPeerConfig also logs the values it ends up with.
 */
#include "support/config.h"

#include <fstream>
#include <sstream>

#include "support/logger.h"

namespace navo {
namespace {

std::string ConfigFile(std::string folder, const char* name) {
  // A slash is added only when one is missing. For example, "cfg" becomes "cfg/clientconfig.json"
  // and "cfg/" stays as it is. An empty folder gives the bare name, which resolves against the
  // current directory.
  if (!folder.empty() && folder.back() != '/') folder += "/";
  return folder + name;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  // On failure `out` is not touched, so callers keep whatever it held.
  if (!in) return false;
  std::ostringstream ss;
  // An empty file leaves `in` good and yields true with empty text. Any failure to insert
  // characters marks ss, not in.
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

}  // namespace

// The keys are the same ones DecodeClientConfig reads, so this output decodes back to the same
// values.
Json ClientConfig::ToJson() const {
  Json j = Json::object();
  j["OVERLAY_SERVER_ADDR"] = OverlayServerAddr;
  j["SIGNALING_SERVER_ADDR"] = SignalingServerAddr;
  j["LOG_LEVEL"] = LogLevel;
  j["FILE_LOG"] = FileLog;
  j["STDOUT_LOG"] = StdoutLog;
  j["STUN_SERVER_URL"] = StunServerUrl;
  j["ICE_HOST_ADDRESSES"] = IceHostAddresses;
  j["OVERLAY_REQUEST_TIMEOUT"] = OverlayRequestTimeout;
  return j;
}

// The keys mirror DecodePeerConfig, PEER_EXPIRES included for Expires.
Json PeerConfig::ToJson() const {
  Json j = Json::object();
  j["PEER_ESTAB_MAX_COUNT"] = PeerEstabMaxCount;
  j["PEER_ESTAB_TIMEOUT"] = PeerEstabTimeout;
  j["MAX_PRIMARY_CONNECTION"] = MaxPrimaryConnection;
  j["MAX_INCOMING_CANDIDATE"] = MaxIncomingCandidate;
  j["MAX_OUTGOING_CANDIDATE"] = MaxOutgoingCandidate;
  j["HELLO_PEER_TTL"] = HelloPeerTTL;
  j["ESTAB_PEER_TIMEOUT"] = EstabPeerTimeout;
  j["ESTAB_PEER_MAX_COUNT"] = EstabPeerMaxCount;
  j["PROBE_PEER_TIMEOUT"] = ProbePeerTimeout;
  j["PEER_EXPIRES"] = Expires;
  j["SEND_CANDIDATE"] = SendCandidate;
  j["RELEASE_OPERATION_ACK"] = ReleaseOperationAck;
  j["BROADCAST_OPERATION_ACK"] = BroadcastOperationAck;
  j["RETRY_OVERLAY_JOIN"] = RetryOverlayJoin;
  j["RETRY_OVERLAY_JOIN_COUNT"] = RetryOverlayJoinCount;
  j["RETRY_OVERLAY_JOIN_INTERVAL"] = RetryOverlayJoinInterval;
  j["RETRY_OVERLAY_RECOVERY_INTERVAL"] = RetryOverlayRecoveryInterval;
  j["PEER_CONNECT_TIMEOUT"] = PeerConnectTimeout;
  return j;
}

ClientConfig DecodeClientConfig(std::string_view text) {
  ClientConfig c;
  auto doc = ParseJson(text);
  // A document that parses but is not an object, such as an array, gives all defaults.
  if (!doc || !doc->is_object()) return c;
  const Json& j = *doc;
  ReadString(j, "OVERLAY_SERVER_ADDR", c.OverlayServerAddr);
  ReadString(j, "SIGNALING_SERVER_ADDR", c.SignalingServerAddr);
  ReadInt(j, "LOG_LEVEL", c.LogLevel);
  ReadBool(j, "FILE_LOG", c.FileLog);
  ReadBool(j, "STDOUT_LOG", c.StdoutLog);
  ReadString(j, "STUN_SERVER_URL", c.StunServerUrl);
  ReadStringList(j, "ICE_HOST_ADDRESSES", c.IceHostAddresses);
  ReadInt(j, "OVERLAY_REQUEST_TIMEOUT", c.OverlayRequestTimeout);
  return c;
}

PeerConfig DecodePeerConfig(std::string_view text) {
  PeerConfig c;
  auto doc = ParseJson(text);
  if (!doc || !doc->is_object()) return c;
  const Json& j = *doc;
  ReadInt(j, "PEER_ESTAB_MAX_COUNT", c.PeerEstabMaxCount);
  ReadInt(j, "PEER_ESTAB_TIMEOUT", c.PeerEstabTimeout);
  ReadInt(j, "MAX_PRIMARY_CONNECTION", c.MaxPrimaryConnection);
  ReadInt(j, "MAX_INCOMING_CANDIDATE", c.MaxIncomingCandidate);
  ReadInt(j, "MAX_OUTGOING_CANDIDATE", c.MaxOutgoingCandidate);
  ReadInt(j, "HELLO_PEER_TTL", c.HelloPeerTTL);
  ReadInt(j, "ESTAB_PEER_TIMEOUT", c.EstabPeerTimeout);
  ReadInt(j, "ESTAB_PEER_MAX_COUNT", c.EstabPeerMaxCount);
  ReadInt(j, "PROBE_PEER_TIMEOUT", c.ProbePeerTimeout);
  ReadInt(j, "PEER_EXPIRES", c.Expires);
  ReadBool(j, "SEND_CANDIDATE", c.SendCandidate);
  ReadBool(j, "RELEASE_OPERATION_ACK", c.ReleaseOperationAck);
  ReadBool(j, "BROADCAST_OPERATION_ACK", c.BroadcastOperationAck);
  ReadBool(j, "RETRY_OVERLAY_JOIN", c.RetryOverlayJoin);
  ReadInt(j, "RETRY_OVERLAY_JOIN_COUNT", c.RetryOverlayJoinCount);
  ReadInt(j, "RETRY_OVERLAY_JOIN_INTERVAL", c.RetryOverlayJoinInterval);
  ReadInt(j, "RETRY_OVERLAY_RECOVERY_INTERVAL", c.RetryOverlayRecoveryInterval);
  ReadInt(j, "PEER_CONNECT_TIMEOUT", c.PeerConnectTimeout);
  return c;
}

ClientConfig ReadClientConfig(const std::string& folder) {
  std::string text;
  // A missing or unreadable client file gives the defaults without any log line, unlike the peer
  // file below.
  if (!ReadWholeFile(ConfigFile(folder, "clientconfig.json"), text)) return ClientConfig{};
  return DecodeClientConfig(text);
}

PeerConfig ReadPeerConfig(const std::string& folder) {
  std::string text;
  PeerConfig c;
  // The text is decoded only when the file was read. Otherwise c keeps its defaults.
  if (ReadWholeFile(ConfigFile(folder, "peerconfig.json"), text)) c = DecodePeerConfig(text);
  // Logged in every case, so the values in effect are visible even when the defaults apply.
  PrintJson(INFO, "PeerConfig", c.ToJson());
  return c;
}

}  // namespace navo
