#include "AddressLiteral.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace {

std::string V4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return AddressLiteral(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

std::string V6(const char* text) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return AddressLiteral(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

TEST(AddressLiteral, WritesBothFamiliesAsRfc5321Literals) {
    EXPECT_EQ(V4("127.0.0.1"), "[127.0.0.1]");
    EXPECT_EQ(V4("192.0.2.7"), "[192.0.2.7]");
    EXPECT_EQ(V6("::1"), "[IPv6:::1]");
    EXPECT_EQ(V6("2001:db8::7"), "[IPv6:2001:db8::7]");
    // A dual-stack socket's IPv4 peer: the IPv4 address it is.
    EXPECT_EQ(V6("::ffff:192.0.2.7"), "[192.0.2.7]");

    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_EQ(AddressLiteral(&unknown, sizeof unknown), "");
    EXPECT_EQ(LocalAddressLiteral(-1), "");
}

}  // namespace
