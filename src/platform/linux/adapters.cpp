/*
 * Folds the records of getifaddrs, which come one per interface address, into one entry per
 * interface name. ListAdapters skips loopback records, finds or appends the entry for each name,
 * and lets Take add the IPv4 or MAC address the record carries. ListAdapterAddresses then filters
 * that list.
 */
#include "platform/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace plat {
namespace {

constexpr std::size_t kMacLength = 6;
constexpr std::uint32_t kLoopbackNet = 127;  // 127.0.0.0/8

// An address label such as "eth0:1" belongs to the interface "eth0".
std::string InterfaceOf(const char* name) {
  std::string s = name != nullptr ? name : "";
  const std::size_t colon = s.find(':');
  return colon == std::string::npos ? s : s.substr(0, colon);
}

// The returned reference points into the vector, so it holds only until the next entry is
// appended; ListAdapters uses it within one loop pass.
AdapterInfo& EntryFor(std::vector<AdapterInfo>* list, const std::string& name) {
  for (AdapterInfo& a : *list) {
    if (a.name == name) return a;
  }
  list->push_back(AdapterInfo{});
  list->back().name = name;
  return list->back();
}

// Needs a non-null ifa_addr, which the caller checks. The first usable address of each kind wins;
// later ones are ignored.
void Take(const ifaddrs& ifa, AdapterInfo* entry) {
  const int family = ifa.ifa_addr->sa_family;
  if (family == AF_INET && entry->ipv4.empty()) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == kLoopbackNet) return;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr) entry->ipv4 = text;
  } else if (family == AF_PACKET && !entry->hasMac) {
    const auto* sll = reinterpret_cast<const sockaddr_ll*>(ifa.ifa_addr);
    if (sll->sll_halen == kMacLength) {
      std::memcpy(entry->mac.data(), sll->sll_addr, kMacLength);
      entry->hasMac = true;
    }
  }
}

}  // namespace

std::vector<AdapterInfo> ListAdapters() {
  std::vector<AdapterInfo> list;
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return list;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    AdapterInfo& entry = EntryFor(&list, InterfaceOf(ifa->ifa_name));
    // A record without an address has still created its entry, so the interface is listed with an
    // empty ipv4.
    if (ifa->ifa_addr != nullptr) Take(*ifa, &entry);
  }
  freeifaddrs(head);
  return list;
}

std::vector<std::string> ListAdapterAddresses() {
  std::vector<std::string> out;
  for (const AdapterInfo& a : ListAdapters()) {
    if (!a.ipv4.empty()) out.push_back(a.ipv4);
  }
  return out;
}

}  // namespace plat
