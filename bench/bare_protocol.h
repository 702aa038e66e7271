// The message protocol of the bare benchmark pairs. The first byte of every
// data-channel message says what it is; the rest is filler.
#pragma once

#include <cstdint>

namespace navo::bench {

inline constexpr std::uint8_t kData = 'D';     // counted, not answered
inline constexpr std::uint8_t kBarrier = 'A';  // answered with kAck
inline constexpr std::uint8_t kAck = 'K';
inline constexpr std::uint8_t kPing = 'P';  // answered with kPong, same size
inline constexpr std::uint8_t kPong = 'Q';

// Size of the round-trip messages.
inline constexpr std::size_t kPingSize = 200;

}  // namespace navo::bench
