// Command-line options of navo-peer.
//
// Each option is "-name value" or "-name=value" (two leading dashes work
// too). A switch is on by its bare name or "-name=true" and never takes the
// next argument. Parsing stops at the first argument that is not an option
// (and after "--"). Integers are decimal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace navo {

struct PeerOptions {
  std::string id;             // -id   Peer ID
  std::string displayName;    // -dn   Display Name
  std::string title;          // -t    Title
  std::string description;    // -d    Description
  bool create = false;        // -c    Create Overlay
  bool join = false;          // -j    Join Overlay
  bool grpc = false;          // -g    Use Grpc API
  std::int64_t heartbeatInterval = 10;  // -hi
  std::int64_t heartbeatTimeout = 15;   // -ht
  std::string adminKey;       // -ak   (default: the build's default admin key)
  std::string accessKey;      // -ac
  std::string peerList;       // -pl
  std::int64_t mnCache = 0;   // -mn
  std::int64_t mdCache = 0;   // -md
  std::string recoveryBy = "push";  // -r
  std::int64_t rateQuantity = 0;    // -rq
  std::int64_t rateBitrate = 0;     // -rb
  std::string authList;       // -al
  std::string overlayId;      // -o
  std::int64_t grpcPort = 50051;    // -gp
  std::string peerIndex;      // -pi
  std::string configPath;     // -cp
  std::vector<std::string> rest;  // arguments after the options
};

enum class ParseOutcome { kOk, kHelp, kError };

// Parses argv[1..]. On kError, `error` holds the message to print.
ParseOutcome ParseOptions(int argc, const char* const* argv, PeerOptions& out, std::string& error);

// The option list with usage texts and defaults, in declaration order.
std::string OptionsUsage(const std::string& program);

// The admin key used when -ak is not given: the NAVO_DEFAULT_ADMIN_KEY
// environment variable if set, else the value fixed at build time (empty
// unless the build sets one).
std::string DefaultAdminKey();

}  // namespace navo
