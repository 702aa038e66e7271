// The two optional configuration files of the agent.
//
// clientconfig.json says where the servers are and how to log;
// peerconfig.json holds the limits and timers of the peer-link procedures.
// A missing or malformed file gives the defaults; a key holding a value of
// the wrong type keeps that key's default while the other keys apply. Keys
// match exactly, or else without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/json.h"

namespace navo {

struct ClientConfig {
  std::string OverlayServerAddr = "http://127.0.0.1:8081";  // OVERLAY_SERVER_ADDR
  std::string SignalingServerAddr = "ws://127.0.0.1:8082";  // SIGNALING_SERVER_ADDR
  std::int64_t LogLevel = 2;                                // LOG_LEVEL
  bool FileLog = false;                                     // FILE_LOG
  bool StdoutLog = true;                                    // STDOUT_LOG
  // STUN_SERVER_URL: "stun:host:port" of a STUN server. Empty (the default)
  // means none: the agent contacts no third-party server unless configured.
  std::string StunServerUrl;
  // ICE_HOST_ADDRESSES: local IP addresses ICE may gather on. Empty (the
  // default) means every interface; tests and the demo use ["127.0.0.1"].
  std::vector<std::string> IceHostAddresses;
  // OVERLAY_REQUEST_TIMEOUT: seconds an overlay-server request may take
  // (connect, send and receive each); a timeout is a transport failure.
  std::int64_t OverlayRequestTimeout = 10;

  Json ToJson() const;
};

struct PeerConfig {
  std::int64_t PeerEstabMaxCount = 5;              // PEER_ESTAB_MAX_COUNT
  std::int64_t PeerEstabTimeout = 5;               // PEER_ESTAB_TIMEOUT
  std::int64_t MaxPrimaryConnection = 2;           // MAX_PRIMARY_CONNECTION
  std::int64_t MaxIncomingCandidate = 30;          // MAX_INCOMING_CANDIDATE
  std::int64_t MaxOutgoingCandidate = 3;           // MAX_OUTGOING_CANDIDATE
  std::int64_t HelloPeerTTL = 3;                   // HELLO_PEER_TTL
  std::int64_t EstabPeerTimeout = 5;               // ESTAB_PEER_TIMEOUT
  std::int64_t EstabPeerMaxCount = 3;              // ESTAB_PEER_MAX_COUNT
  std::int64_t ProbePeerTimeout = 0;               // PROBE_PEER_TIMEOUT
  std::int64_t Expires = 30;                       // PEER_EXPIRES
  bool SendCandidate = false;                      // SEND_CANDIDATE
  bool ReleaseOperationAck = false;                // RELEASE_OPERATION_ACK
  bool BroadcastOperationAck = false;              // BROADCAST_OPERATION_ACK
  bool RetryOverlayJoin = true;                    // RETRY_OVERLAY_JOIN
  std::int64_t RetryOverlayJoinCount = 5;          // RETRY_OVERLAY_JOIN_COUNT
  std::int64_t RetryOverlayJoinInterval = 5;       // RETRY_OVERLAY_JOIN_INTERVAL
  std::int64_t RetryOverlayRecoveryInterval = 10;  // RETRY_OVERLAY_RECOVERY_INTERVAL
  // PEER_CONNECT_TIMEOUT: seconds an outgoing link may take to open its data
  // channel before it is given up and disconnected.
  std::int64_t PeerConnectTimeout = 15;

  Json ToJson() const;
};

// Reads "<folder>/clientconfig.json" (an empty folder means the current one).
ClientConfig ReadClientConfig(const std::string& folder);
// Reads "<folder>/peerconfig.json" and logs the result under "PeerConfig".
PeerConfig ReadPeerConfig(const std::string& folder);

// Decoding over defaults, without file access (exposed for tests).
ClientConfig DecodeClientConfig(std::string_view text);
PeerConfig DecodePeerConfig(std::string_view text);

}  // namespace navo
