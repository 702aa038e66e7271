// Broadcast-data messages: the header every hop forwards, the data-cache
// records (buffermap and get-data) and the cache entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "links/link_messages.h"
#include "support/json.h"

namespace navo {

inline constexpr std::size_t kSignatureSize = 256;  // RSA-2048 signatures

struct BroadcastDataParamsOperation {
  bool Ack = false;            // "ack"
  bool CandidatePath = false;  // "candidate-path"
};

struct BroadcastDataParamsPeer {
  std::string PeerId;         // "peer-id": the originator
  std::int64_t Sequence = 0;  // "sequence"
};

// "req-params" of a broadcast-data header. A missing or null "operation"
// decodes as absent and counts as ack false, candidate-path false.
struct BroadcastDataParams {
  std::optional<BroadcastDataParamsOperation> Operation;  // "operation" (null when absent)
  BroadcastDataParamsPeer Peer;                           // "peer"
  ResponsePayload Payload;                                // "payload"
  std::int64_t ExtHeaderLen = 0;                          // "ext-header-len"

  bool Ack() const { return Operation && Operation->Ack; }
  bool CandidatePath() const { return Operation && Operation->CandidatePath; }
  Json ToJson() const;
  static BroadcastDataParams FromJson(const Json& j);
};

// The header: {"req-code": 6, "req-params": {...}}.
Json BroadcastDataHeader(const BroadcastDataParams& params);

// Buffermap element: {"SourcePeerId": text, "Sequence": list or null}.
struct PeerBuffermap {
  std::string SourcePeerId;
  std::vector<std::int64_t> Sequence;

  Json ToJson() const;
  static PeerBuffermap FromJson(const Json& j);
};
using Buffermap = std::vector<PeerBuffermap>;
Json BuffermapToJson(const Buffermap& map);
// Elements that are not objects are skipped; anything but a list is empty.
Buffermap BuffermapFromJson(const std::optional<Json>& j);

// What `target` holds that `source` lacks.
Buffermap CheckBuffermap(const Buffermap& source, const Buffermap& target);

}  // namespace navo
