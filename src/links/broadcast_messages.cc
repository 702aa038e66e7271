/*
 * Converts broadcast-data parameters and buffermaps between their structs and Json, and builds the
 * broadcast-data header. Encoding and decoding round-trip the nullable parts: an absent operation
 * is written as null and read back as absent, and an empty sequence list is written as null and
 * read back as empty. CheckBuffermap compares two buffermaps so that recovery knows what one side
 * is missing.
 */
#include "links/broadcast_messages.h"

#include <algorithm>

namespace navo {

Json BroadcastDataParams::ToJson() const {
  Json j = Json::object();
  if (Operation) {
    j["operation"] = Json{{"ack", Operation->Ack}, {"candidate-path", Operation->CandidatePath}};
  } else {
    j["operation"] = nullptr;
  }
  j["peer"] = Json{{"peer-id", Peer.PeerId}, {"sequence", Peer.Sequence}};
  j["payload"] = Payload.ToJson();
  j["ext-header-len"] = ExtHeaderLen;
  return j;
}

// Missing fields keep their defaults. An operation that is not an object, null included, stays
// absent.
BroadcastDataParams BroadcastDataParams::FromJson(const Json& j) {
  BroadcastDataParams p;
  if (const Json* op = FindKey(j, "operation"); op != nullptr && op->is_object()) {
    BroadcastDataParamsOperation o;
    ReadBool(*op, "ack", o.Ack);
    ReadBool(*op, "candidate-path", o.CandidatePath);
    p.Operation = o;
  }
  if (const Json* peer = FindKey(j, "peer"); peer != nullptr) {
    ReadString(*peer, "peer-id", p.Peer.PeerId);
    ReadInt(*peer, "sequence", p.Peer.Sequence);
  }
  if (const Json* payload = FindKey(j, "payload"); payload != nullptr) {
    p.Payload = ResponsePayload::FromJson(*payload);
  }
  ReadInt(j, "ext-header-len", p.ExtHeaderLen);
  return p;
}

Json BroadcastDataHeader(const BroadcastDataParams& params) {
  Json j = Json::object();
  j["req-code"] = 6;
  j["req-params"] = params.ToJson();
  return j;
}

Json PeerBuffermap::ToJson() const {
  Json j = Json::object();
  j["SourcePeerId"] = SourcePeerId;
  j["Sequence"] = Sequence.empty() ? Json(nullptr) : Json(Sequence);
  return j;
}

// A Sequence that is not a list gives an empty list, and entries that are not integers are
// dropped.
PeerBuffermap PeerBuffermap::FromJson(const Json& j) {
  PeerBuffermap b;
  ReadString(j, "SourcePeerId", b.SourcePeerId);
  if (const Json* seq = FindKey(j, "Sequence"); seq != nullptr && seq->is_array()) {
    for (const auto& v : *seq) {
      if (auto n = JsonToInt(v)) b.Sequence.push_back(*n);
    }
  }
  return b;
}

Json BuffermapToJson(const Buffermap& map) {
  Json j = Json::array();
  for (const auto& b : map) j.push_back(b.ToJson());
  return j;
}

Buffermap BuffermapFromJson(const std::optional<Json>& j) {
  Buffermap out;
  if (!j || !j->is_array()) return out;
  for (const auto& item : *j) {
    if (item.is_object()) out.push_back(PeerBuffermap::FromJson(item));
  }
  return out;
}

// For each target entry it returns the sequences that the source entry with the same SourcePeerId
// lacks, or the whole entry when the source has no such id. For example, source {A:[1,2]} and
// target {A:[2,3], B:[5]} give {A:[3], B:[5]}. A matched entry is emitted even when nothing is
// missing. An empty source returns the whole target.
Buffermap CheckBuffermap(const Buffermap& source, const Buffermap& target) {
  if (source.empty()) return target;
  Buffermap out;
  if (target.empty()) return out;
  for (const auto& t : target) {
    bool matched = false;
    for (const auto& s : source) {
      if (s.SourcePeerId != t.SourcePeerId) continue;
      matched = true;
      PeerBuffermap diff{t.SourcePeerId, {}};
      for (auto seq : t.Sequence) {
        if (std::find(s.Sequence.begin(), s.Sequence.end(), seq) == s.Sequence.end()) {
          diff.Sequence.push_back(seq);
        }
      }
      out.push_back(std::move(diff));
    }
    if (!matched) out.push_back(t);
  }
  return out;
}

}  // namespace navo
