// navo-peer: the peer agent process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "links/webrtc_connect.h"
#include "peer/options.h"
#include "peer/startup.h"
#include "support/logger.h"

// Hands the whole argument vector to RunPeer, whose return value becomes the process exit status.
int main(int argc, char** argv) {
  return navo::RunPeer(argc, argv);
}
