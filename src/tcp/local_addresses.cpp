/*
 * Finds this machine's own IPv4 addresses by asking the kernel which source address it would use
 * towards each of a fixed list of targets. For each "a.b.c.d:port" target it connects a UDP socket
 * and reads the bound local address with getsockname. Wildcard and loopback results are dropped,
 * and duplicates are kept once, in first-seen order.
 */
#include "tcp/local_addresses.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

namespace corvane {

namespace {

std::optional<sockaddr_in> parse_target(const std::string& target) {
    const auto colon = target.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    const std::string host = target.substr(0, colon);
    const std::string port = target.substr(colon + 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (host.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
        return std::nullopt;
    uint16_t p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
    sa.sin_port = htons(p);
    return sa;
}

std::optional<in_addr> source_towards(const sockaddr_in& target) {
    // Any failing step, such as having no route to the target, gives nullopt; once opened, the
    // socket is closed on each path.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    std::optional<in_addr> out;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // A UDP connect only fixes the default destination; nothing leaves the machine.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET)
        out = local.sin_addr;
    ::close(fd);
    return out;
}

}  // namespace

std::vector<std::string> local_addresses_towards(const std::vector<std::string>& targets) {
    std::vector<std::string> found;
    for (const auto& target : targets) {
        const auto to = parse_target(target);
        if (!to) continue;
        const auto source = source_towards(*to);
        if (!source) continue;
        const uint32_t host_order = ntohl(source->s_addr);
        if (host_order == INADDR_ANY || (host_order >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (!::inet_ntop(AF_INET, &*source, text, sizeof text)) continue;
        if (std::find(found.begin(), found.end(), text) == found.end()) found.emplace_back(text);
    }
    return found;
}

std::vector<std::string> tcp_local_addresses() {
    return local_addresses_towards(
        {"8.8.8.8:9", "192.168.255.255:9", "10.255.255.255:9", "172.31.255.255:9"});
}

}  // namespace corvane
