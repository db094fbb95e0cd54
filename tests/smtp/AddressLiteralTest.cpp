/*
 * Checks the address literals for IPv4 and IPv6, first from socket addresses filled by hand, then
 * from real loopback connections. V4 and V6 turn text into a socket address for AddressLiteral.
 * LiteralOfConnectionTo connects a client to its own listener and asks LocalAddressLiteral about
 * the client's end.
 */
#include "AddressLiteral.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

namespace {

// The literal of the local end of a connection to a listener at loopback,
// as getsockname reports it; empty when the family has no loopback here.
std::string LiteralOfConnectionTo(int family, const char* loopback) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, loopback, &a->sin_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, loopback, &a->sin6_addr);
        length = sizeof *a;
    }
    // Without support for the family this is -1, bind then fails, and the literal stays empty.
    const int listener = socket(family, SOCK_STREAM, 0);
    std::string literal;
    // The port is still 0, so bind picks a free one; getsockname writes it into address, where
    // connect finds it.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        const int client = socket(family, SOCK_STREAM, 0);
        // Succeeds without an accept, because the system completes connections that fit the listen
        // backlog.
        if (connect(client, reinterpret_cast<sockaddr*>(&address), length) == 0)
            literal = LocalAddressLiteral(client);
        close(client);
    }
    close(listener);
    return literal;
}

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
    // Three colons in a row: one ends the "IPv6:" tag, two belong to "::1".
    EXPECT_EQ(V6("::1"), "[IPv6:::1]");
    EXPECT_EQ(V6("2001:db8::7"), "[IPv6:2001:db8::7]");
    // A dual-stack socket's IPv4 peer: the IPv4 address it is.
    EXPECT_EQ(V6("::ffff:192.0.2.7"), "[192.0.2.7]");

    // Another address family and an invalid descriptor both give an empty literal.
    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_EQ(AddressLiteral(&unknown, sizeof unknown), "");
    EXPECT_EQ(LocalAddressLiteral(-1), "");
}

TEST(AddressLiteral, NamesTheLocalEndOfAConnectionOfEitherFamily) {
    EXPECT_EQ(LiteralOfConnectionTo(AF_INET, "127.0.0.1"), "[127.0.0.1]");
    const std::string v6 = LiteralOfConnectionTo(AF_INET6, "::1");
    if (v6.empty())
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(v6, "[IPv6:::1]");
}

}  // namespace
