// The role of one link in the overlay tree.
#pragma once

#include <string>

namespace navo {

enum class PeerPosition : int {
  Init = 0,
  InComing = 1,
  OutGoing = 2,
  SendHello = 3,
  Established = 4,
  InComingCandidate = 5,
  OutGoingCandidate = 6,
  InComingPrimary = 7,
  OutGoingPrimary = 8,
  Stable = 9,
};

// The position's name ("InComingPrimary", ...); "Unknown" for other values.
std::string String(PeerPosition position);
inline std::string ToPlain(PeerPosition position) { return String(position); }

}  // namespace navo
