/*
 * Formats a socket address with inet_ntop and puts it in brackets; LocalAddressLiteral gets the
 * socket's own end from getsockname and passes it on, and a failure at either step yields an empty
 * string.
 */
#include "AddressLiteral.h"

#include <arpa/inet.h>
#include <netinet/in.h>

std::string AddressLiteral(const sockaddr* address, socklen_t length) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text))
            return std::string("[") + text + "]";
    } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            if (inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, text, sizeof text))
                return std::string("[") + text + "]";
        } else if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) {
            return std::string("[IPv6:") + text + "]";
        }
    }
    return std::string();
}

std::string LocalAddressLiteral(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        return std::string();
    return AddressLiteral(reinterpret_cast<const sockaddr*>(&local), length);
}
