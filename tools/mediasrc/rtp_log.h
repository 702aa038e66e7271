// A line log of RTP packets, written by navo-mediasrc for what it sends and
// by the media test sink for what it receives, so that a test can match the
// two ends packet by packet. One line per packet:
//
//   <kind> <seq> <timestamp> <payload-hash> <wall-us>
//
// kind "video" or "audio"; seq and timestamp in decimal from the RTP header;
// payload-hash the 64-bit FNV-1a hash of the RTP payload (the bytes after
// the fixed header, the CSRC list and the header extension, without
// padding) as 16 lower-case hex digits. SSRC, payload type, marker and
// header extensions are left out: a relay may rewrite them per link.
// wall-us is the wall clock (CLOCK_REALTIME, microseconds since the epoch)
// when the packet was handed to the log: a sender logs just before it writes
// the packet into its track, a receiver just after reading it, so the two
// ends of a path on one machine give its one-way latency.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace navo::mediasrc {

inline std::uint64_t Fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (std::uint8_t byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The header fields and payload of one RTP packet; nullopt when `packet` is
// not a well-formed RTP (version 2) packet.
struct RtpView {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::span<const std::uint8_t> payload;
};

inline std::optional<RtpView> ParseRtp(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12 || (packet[0] >> 6) != 2) return std::nullopt;
  std::size_t pos = 12 + 4u * (packet[0] & 0x0f);
  std::size_t end = packet.size();
  if (packet[0] & 0x10) {  // header extension
    if (end < pos + 4) return std::nullopt;
    pos += 4 + 4u * ((std::size_t{packet[pos + 2]} << 8) | packet[pos + 3]);
  }
  if (packet[0] & 0x20) {  // padding; its count is the last byte
    if (packet[end - 1] == 0 || packet[end - 1] > end) return std::nullopt;
    end -= packet[end - 1];
  }
  if (end < pos) return std::nullopt;
  RtpView view;
  view.sequence = static_cast<std::uint16_t>((packet[2] << 8) | packet[3]);
  view.timestamp = (std::uint32_t{packet[4]} << 24) | (std::uint32_t{packet[5]} << 16) |
                   (std::uint32_t{packet[6]} << 8) | std::uint32_t{packet[7]};
  view.payload = packet.subspan(pos, end - pos);
  return view;
}

// The log line of one packet, without its newline; nullopt for a buffer that
// is not an RTP packet.
inline std::optional<std::string> RtpLogLine(const std::string& kind,
                                             std::span<const std::uint8_t> packet,
                                             std::int64_t wall_us) {
  auto view = ParseRtp(packet);
  if (!view) return std::nullopt;
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx",
                static_cast<unsigned long long>(Fnv1a64(view->payload)));
  return kind + " " + std::to_string(view->sequence) + " " + std::to_string(view->timestamp) + " " +
         hash + " " + std::to_string(wall_us);
}

// CLOCK_REALTIME in microseconds since the epoch.
inline std::int64_t WallMicros() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// An open log file. Append may be called from several threads; every line
// is flushed as it is written, so a reader sees it while the writer runs.
class RtpLog {
 public:
  RtpLog() = default;
  RtpLog(const RtpLog&) = delete;
  RtpLog& operator=(const RtpLog&) = delete;

  // Creates (or empties) `path`. False when it cannot be opened.
  bool Open(const std::string& path) {
    std::lock_guard lock(mu_);
    file_.reset(std::fopen(path.c_str(), "w"));
    return file_ != nullptr;
  }

  // Appends the line of one packet, stamped with the wall clock at the
  // call; false for a buffer that is not RTP or when the log is not open.
  bool Append(const std::string& kind, std::span<const std::uint8_t> packet) {
    const std::int64_t wall_us = WallMicros();
    auto line = RtpLogLine(kind, packet, wall_us);
    if (!line) return false;
    std::lock_guard lock(mu_);
    if (file_ == nullptr) return false;
    std::fprintf(file_.get(), "%s\n", line->c_str());
    std::fflush(file_.get());
    return true;
  }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  std::mutex mu_;
  std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace navo::mediasrc
