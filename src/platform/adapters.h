// The network adapter list (IP Helper), from getifaddrs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct AdapterInfo {
  std::string name;         // interface name
  std::string ipv4;         // first IPv4 address in dotted form ("" when none)
  std::array<std::uint8_t, 6> mac{};
  bool hasMac = false;
};

// One entry per interface in order, loopback interfaces left out; each with
// its first IPv4 address and its MAC address from the AF_PACKET entry.
std::vector<AdapterInfo> ListAdapters();

// The IPv4 addresses of ListAdapters() that have one, in order.
std::vector<std::string> ListAdapterAddresses();

}  // namespace plat
