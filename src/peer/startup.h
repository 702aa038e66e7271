// Start-up and shutdown of the peer process.
#pragma once

#include <string>

#include "peer/options.h"
#include "support/records.h"

namespace navo {

// Runs the whole process: options, engine start, the create, join or API
// road, the signal wait and the shutdown. Returns the exit status.
int RunPeer(int argc, char** argv);

// The creation request of the create road, built from the options.
HybridOverlayCreation BuildCreation(const PeerOptions& options);

// Ends the process at once with `status` after flushing standard streams;
// tasks still running end with it.
[[noreturn]] void EndProcess(int status);

}  // namespace navo
