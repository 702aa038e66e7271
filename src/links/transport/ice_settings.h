// ICE settings of a peer connection.
#pragma once

#include <string>
#include <vector>

namespace navo::transport {

struct IceSettings {
  // One STUN server as "stun:host:port" (or "stun://host:port"); empty means
  // none, so only host candidates are gathered.
  std::string stun_url;
  // Local addresses to gather host candidates on (for example "127.0.0.1").
  // Empty means every interface of the host.
  std::vector<std::string> host_addresses;
};

}  // namespace navo::transport
