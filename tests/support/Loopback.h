// TCP sockets on 127.0.0.1 (or ::1) for tests: ports the kernel chooses, so
// that test programs run side by side, and nothing reachable from outside.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

enum class LoopbackFamily { IPv4, IPv6 };

// A socket bound to an ephemeral loopback port, closed with the object.
class LoopbackPort {
public:
    // receiveBuffer > 0 fixes SO_RCVBUF before the bind; connections accepted
    // on a listening socket inherit it. IPv6: on ::1 only.
    explicit LoopbackPort(int receiveBuffer = 0, LoopbackFamily family = LoopbackFamily::IPv4);
    ~LoopbackPort();
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    // 0 when no port could be bound.
    unsigned short Port() const { return port; }
    // Gives the port up: connecting is refused from now on.
    void Close();
    // "127.0.0.1:port" or "[::1]:port", as the server field takes it.
    std::string Server() const;

protected:
    int fd = -1;
    unsigned short port = 0;
    LoopbackFamily family;
};

// Bound, never listening: connecting is refused, and no other program can
// take the port while the object lives.
using RefusingPort = LoopbackPort;

class LoopbackListener : public LoopbackPort {
public:
    explicit LoopbackListener(int receiveBuffer = 0, LoopbackFamily family = LoopbackFamily::IPv4);

    // Whether a client waits to be accepted, without waiting for one.
    bool HasPendingConnection() const;
    // Waits up to limit for a client: the connection's descriptor, or -1.
    int Accept(std::chrono::milliseconds limit) const;
};

// A socket connected to 127.0.0.1:port, or -1.
int ConnectToLoopback(unsigned short port);

// The far end of a connection on loopback, as the kernel shows it
// (/proc/net/tcp and tcp6): both ends are on this machine, so a test can see
// how far the program it talks to has got without asking it.
struct FarEnd {
    bool exists = false;     // its socket is still there
    bool closed = false;     // it has closed its side (FIN sent or queued)
    std::size_t unread = 0;  // bytes that have arrived there and are not yet read
};
FarEnd FarEndOf(int connection);
// Bytes written on connection that the far end's kernel has not yet acknowledged.
std::size_t UnacknowledgedBytes(int connection);

// An address that drops every connection attempt without a word, as a host
// behind a firewall that drops packets: a socket listening on address:port
// with a backlog of 0 whose one place is taken by a connection nobody
// accepts, so that Linux drops every further SYN and the client retries
// until it gives up. address is one of 127.0.0.0/8 (all of it is loopback).
class DroppingAddress {
public:
    DroppingAddress(const char* address, unsigned short port);
    ~DroppingAddress();
    DroppingAddress(const DroppingAddress&) = delete;
    DroppingAddress& operator=(const DroppingAddress&) = delete;

    // False when the address and port could not be taken.
    bool IsDropping() const { return filler >= 0; }
    // Accepts the connection that fills the queue: the next attempt gets in.
    void MakeRoom();
    // Whether a connection besides the filler waits to be accepted.
    bool HasPendingConnection() const;
    // Whether a socket of this machine is trying to connect to it now: its
    // SYN sent and unanswered, as the kernel shows it (/proc/net/tcp).
    bool IsBeingTried() const;

private:
    std::uint32_t address = 0;  // in network order
    unsigned short port = 0;
    int fd = -1;
    int filler = -1;
    int taken = -1;  // the filler, once accepted
};
