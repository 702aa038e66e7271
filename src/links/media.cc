// Media relay: RTP read from a track that arrives on a link is written,
// packet by packet and unchanged, into this peer's local track of the same
// kind, and the local tracks are offered on the other primary links.
#include <chrono>
#include <thread>

#include "links/peer.h"
#include "links/transport/media_track.h"
#include "links/webrtc_connect.h"
#include "support/logger.h"
#include "support/task_runner.h"

namespace navo {

namespace {

using namespace std::chrono_literals;

// The media stream id of both local tracks, announced with them in the SDP.
constexpr const char* kLocalStreamId = "navo";
constexpr auto kReadDeadline = 5s;
constexpr auto kKeyFrameInterval = 3s;

std::string KindOf(const transport::RemoteTrack& tr) {
  return tr.Kind() == "video" ? "video" : "audio";
}

}  // namespace

void Peer::OnRemoteTrack(std::shared_ptr<transport::RemoteTrack> tr, bool offering) {
  if (offering) {
    Println(INFO, ToPeerId, "OnTrack!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!! create", tr->Kind());
  } else {
    Println(WORK, ToPeerId, "OnTrack!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", tr->Kind());
  }
  setLocalTrack(std::move(tr));
}

void Peer::setLocalTrack(std::shared_ptr<transport::RemoteTrack> tr) {
  WebrtcConnect& e = *ConnectObj;
  // The owner relays nothing. The overlay record holds the owner as an
  // origin id, so the comparison is the one of CheckOwner: any run of the
  // owner's agent is the owner.
  if (e.CheckOwner(e.PeerId())) return;
  MediaReceive = true;
  const std::string kind = KindOf(*tr);
  if (kind == "video") {
    // Audio has no key frames; the stack takes picture-loss requests only on
    // video streams.
    std::shared_ptr<Peer> self = shared_from_this();
    Go([self, tr] { self->requestKeyFrames(tr); });
  }

  std::atomic<std::shared_ptr<transport::LocalTrack>>& slot =
      kind == "video" ? e.VideoTrack : e.AudioTrack;
  std::shared_ptr<transport::LocalTrack> local = slot.load();
  if (!local) {
    local = transport::LocalTrack::Create(kind, tr->Codec(), kind, kLocalStreamId);
    if (!local) {
      // Without a local track there is nothing to write into; the link's
      // other activity goes on.
      Println(ERROR, ToPeerId, "localtrack error: cannot make a local", kind, "track from codec",
              tr->Codec().mime_type);
      MediaReceive = false;
      return;
    }
  }
  e.OnTrack(ToPeerId, kind, local);
  // Two links can make a first track of a kind at the same time; only one is
  // stored, and every reader writes into the stored one.
  if (auto stored = slot.load()) local = std::move(stored);

  std::vector<std::uint8_t> packet;
  packet.reserve(kRtpBufferSize);
  while (!releasePeer && MediaReceive) {
    std::string error;
    if (!tr->ReadRtp(packet, kReadDeadline, error)) {
      Println(ERROR, ToPeerId, "localtrack read error:", error);
      // An ended track fails every read at once: stop rather than spin.
      if (tr->Ended()) break;
      continue;
    }
    if (packet.size() > kRtpBufferSize) {
      Println(ERROR, ToPeerId, "localtrack read error:", "packet of", packet.size(),
              "bytes exceeds the", kRtpBufferSize, "byte buffer");
      continue;
    }
    if (!local->WriteRtp(packet, error)) {
      Println(ERROR, ToPeerId, "localtrack write error:", error);
    }
  }
}

void Peer::requestKeyFrames(std::shared_ptr<transport::RemoteTrack> tr) {
  if (releasePeer) return;
  while (true) {
    std::this_thread::sleep_for(kKeyFrameInterval);
    if (releasePeer || !MediaReceive || tr->Ended()) return;
    std::string error;
    if (!tr->SendPictureLossIndication(error)) {
      Println(ERROR, ToPeerId, "WriteRTCP error:", error);
    }
  }
}

bool Peer::AddTrack(const std::shared_ptr<transport::LocalTrack>& track) {
  std::shared_ptr<transport::PeerConnection> pc;
  {
    std::lock_guard lock(connMux_);
    pc = peerConnection_;
  }
  std::string error = "no peer connection";
  if (!track || !pc || !pc->AddTrack(track, error)) {
    Println(WORK, ToPeerId, "add", track ? track->Kind() : "absent", "track:", error);
    return false;
  }
  return true;
}

void WebrtcConnect::OnTrack(const std::string& toPeerId, const std::string& kind,
                            std::shared_ptr<transport::LocalTrack> track) {
  Println(INFO, "OnTrack!!!!!!!!!!!!!!!!!! webrtc", kind);
  if (kind == "video") {
    std::shared_ptr<transport::LocalTrack> none;
    if (!VideoTrack.compare_exchange_strong(none, track)) {
      ChangeVideoTrack = true;
      Println(INFO, toPeerId, "Change Video Track!!!!!!!!");
    }
  } else {
    std::shared_ptr<transport::LocalTrack> none;
    if (!AudioTrack.compare_exchange_strong(none, track)) {
      ChangeAudioTrack = true;
      Println(INFO, toPeerId, "Change Audio Track!!!!!!!!");
    }
  }

  std::shared_ptr<transport::LocalTrack> video = VideoTrack.load();
  std::shared_ptr<transport::LocalTrack> audio = AudioTrack.load();
  if (!video || !audio) return;

  if (!ChangeVideoTrack && !ChangeAudioTrack) {
    for (const auto& link : allPrimary()) {
      if (link->ToPeerId == toPeerId) continue;
      link->AddTrack(video);
      link->AddTrack(audio);
      link->CreateOffer();
    }
    return;
  }

  if (!ChangeVideoTrack || !ChangeAudioTrack) return;
  // Both kinds arrived anew: this peer changed parents. Only one of two
  // concurrent callers runs the re-offer.
  bool expected = true;
  if (!ChangeVideoTrack.compare_exchange_strong(expected, false)) return;
  ChangeAudioTrack = false;
  const std::vector<std::shared_ptr<Peer>> links = allPrimary();
  Println(INFO, "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~");
  bool reoffered = false;
  std::shared_ptr<Peer> parent;
  auto reoffer = [&](const std::shared_ptr<Peer>& link) {
    link->MediaReceive = false;  // ends the link's reader and key-frame task
    link->AddTrack(video);
    link->AddTrack(audio);
    link->CreateOffer();
  };
  for (const auto& link : links) {
    Println(INFO, link->ToPeerId, "search peer!!!!!!!!");
    if (link->ToPeerId == toPeerId) continue;
    if (link->MediaReceive) {
      Println(INFO, link->ToPeerId, "Reoffer!!!!!!!!");
      reoffer(link);
      reoffered = true;
    }
    if (link->Position.load() == PeerPosition::OutGoingPrimary) parent = link;
  }
  if (!reoffered && parent) {
    Println(INFO, parent->ToPeerId, "Reoffer OGP!!!!!!!!");
    reoffer(parent);
  }
}

void WebrtcConnect::OfferLocalTracks(const std::shared_ptr<Peer>& link) {
  if (!VideoTrack.load() || !AudioTrack.load()) return;
  // The child takes its side of the primary link only when our answer has
  // reached it over the data channel, while an offer travels through the
  // signaling server: one that overtook the answer would be refused there
  // ("cancel estab" or ignored). Nothing on the wire says when the child is
  // ready, so the offer waits a moment that the answer needs only under
  // extreme load.
  Go([this, link] {
    std::this_thread::sleep_for(kChildOfferDelay);
    if (link->Position.load() != PeerPosition::InComingPrimary) return;
    OfferTracksNow(link);
  });
}

void WebrtcConnect::OfferTracksNow(const std::shared_ptr<Peer>& link) {
  std::shared_ptr<transport::LocalTrack> video = VideoTrack.load();
  std::shared_ptr<transport::LocalTrack> audio = AudioTrack.load();
  if (!video || !audio || link->MediaReceive || link->releasePeer) return;
  // Either track may already be on the link (a concurrent OnTrack offered
  // it); an offer is needed only for one that was not.
  const bool addedVideo = link->AddTrack(video);
  const bool addedAudio = link->AddTrack(audio);
  if (!addedVideo && !addedAudio) return;
  Println(INFO, link->ToPeerId, "offer local tracks to the new child");
  link->CreateOffer();
}

}  // namespace navo
