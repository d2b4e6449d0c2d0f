#pragma once
// tcp_local_addresses: the IPv4 addresses under which other machines can reach
// this one, found by asking the routing which source address it would use.

#include <string>
#include <vector>

namespace corvane {

// For each "a.b.c.d:port" target in order: the local address a connected UDP
// socket gets (nothing is sent), without loopback, unspecified and repeats.
std::vector<std::string> local_addresses_towards(const std::vector<std::string>& targets);

// The public internet, then the top of each private IPv4 range.
std::vector<std::string> tcp_local_addresses();

}  // namespace corvane
