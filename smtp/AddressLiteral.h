// The client's name for HELO as RFC 5321 4.1.3 writes an address: the local
// address of the connection as an address literal, "[192.0.2.7]" or
// "[IPv6:2001:db8::7]". It needs no name service, and relays that check the
// HELO name take it where they refuse a bare word such as "localhost".
#pragma once

#include <sys/socket.h>

#include <string>

// The literal of address; an IPv4 address mapped into IPv6 is written as the
// IPv4 address it is. Empty for any other family.
std::string AddressLiteral(const sockaddr* address, socklen_t length);

// The literal of the local end of the connected socket fd; empty when the
// socket has no address.
std::string LocalAddressLiteral(int fd);
