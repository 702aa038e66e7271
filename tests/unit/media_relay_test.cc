// The engine's bookkeeping of its local media tracks: which remote track
// becomes the local track of its kind, when a further pair of tracks counts
// as a change, and which kind GetTrack answers for. The engine has no links
// here, so no offer can leave it; the process tests cover the offers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "links/transport/media_track.h"
#include "links/webrtc_connect.h"

using namespace navo;

namespace {

class MediaRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/navo-media-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/clientconfig.json")
        << R"({"OVERLAY_SERVER_ADDR": "http://127.0.0.1:1", "SIGNALING_SERVER_ADDR":
              "ws://127.0.0.1:1", "FILE_LOG": false, "STDOUT_LOG": false})";
    engine_ = new WebrtcConnect();  // background tasks may still use it after the test
    engine_->Init("me", dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static std::shared_ptr<transport::LocalTrack> Track(const std::string& kind) {
    transport::RtpCodec codec;
    codec.mime_type = kind == "video" ? "video/VP8" : "audio/OPUS";
    codec.clock_rate = kind == "video" ? 90000 : 48000;
    codec.channels = kind == "video" ? 0 : 2;
    auto track = transport::LocalTrack::Create(kind, codec, kind, "navo");
    EXPECT_TRUE(track);
    return track;
  }

  std::string dir_;
  WebrtcConnect* engine_ = nullptr;
};

TEST_F(MediaRelayTest, FirstPairIsStoredAndLaterPairsOnlyCountAsAChange) {
  auto v1 = Track("video"), a1 = Track("audio"), v2 = Track("video"), a2 = Track("audio");
  EXPECT_EQ(engine_->GetTrack("video"), nullptr);
  EXPECT_EQ(engine_->GetTrack("audio"), nullptr);

  engine_->OnTrack("parent;1", "video", v1);
  EXPECT_EQ(engine_->GetTrack("video"), v1);
  EXPECT_EQ(engine_->GetTrack("audio"), nullptr);
  engine_->OnTrack("parent;1", "audio", a1);
  EXPECT_EQ(engine_->GetTrack("audio"), a1);
  EXPECT_FALSE(engine_->ChangeVideoTrack);
  EXPECT_FALSE(engine_->ChangeAudioTrack);

  // A second video track alone: flagged, the stored track stays.
  engine_->OnTrack("newparent;2", "video", v2);
  EXPECT_TRUE(engine_->ChangeVideoTrack);
  EXPECT_FALSE(engine_->ChangeAudioTrack);
  EXPECT_EQ(engine_->GetTrack("video"), v1);

  // Its audio completes the pair: both flags are cleared together.
  engine_->OnTrack("newparent;2", "audio", a2);
  EXPECT_FALSE(engine_->ChangeVideoTrack);
  EXPECT_FALSE(engine_->ChangeAudioTrack);
  EXPECT_EQ(engine_->GetTrack("video"), v1);
  EXPECT_EQ(engine_->GetTrack("audio"), a1);
}

TEST_F(MediaRelayTest, GetTrackAnswersVideoOnlyForExactlyVideo) {
  auto v = Track("video"), a = Track("audio");
  engine_->OnTrack("p;1", "video", v);
  engine_->OnTrack("p;1", "audio", a);
  for (const char* kind : {"audio", "", "Video", "VIDEO", "video "}) {
    EXPECT_EQ(engine_->GetTrack(kind), a) << '"' << kind << '"';
  }
  EXPECT_EQ(engine_->GetTrack("video"), v);
}

TEST_F(MediaRelayTest, ConcurrentFirstTracksStoreExactlyOne) {
  std::vector<std::shared_ptr<transport::LocalTrack>> made;
  for (int i = 0; i < 8; ++i) made.push_back(Track("video"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { engine_->OnTrack("p;" + std::to_string(i), "video", made[i]); });
  }
  for (auto& t : threads) t.join();
  auto stored = engine_->GetTrack("video");
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(std::find(made.begin(), made.end(), stored), made.end());
  EXPECT_TRUE(engine_->ChangeVideoTrack);  // the other seven found it there
}

}  // namespace
