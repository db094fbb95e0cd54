// The least work an SMTP client can do for one mailing: blocking POSIX
// sockets, no event loop, no message building, the message bytes handed to
// the socket by the kernel (sendfile) from a file made beforehand. Timed end
// to end from outside, as zepo-send is: start, connect, HELO, MAIL FROM, one
// RCPT TO per reply, DATA, the message, QUIT.
//
//   smtp-floor HOST PORT RCPTS MESSAGE
//
// MESSAGE must end with the end-of-data line. Prints
//   rtt_ns=N data_ns=N bytes=N
// the mean time of one RCPT TO and its reply, and the time from the first
// byte of the message to the server's reply: the two costs no client can
// avoid, for the notes under the table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "smtp-floor: %s\n", what.c_str());
    std::exit(1);
}

long long NanosSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

class Connection {
public:
    Connection(const char* host, int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ < 0 || inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
            connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            Fail(std::string("cannot connect: ") + std::strerror(errno));
        }
        // As zepo-send: no command waits for the acknowledgement of the one
        // before, nor the last piece of the message for that of the others.
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~Connection() { close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Send(const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = write(fd_, p, n);
            if (w <= 0) {
                Fail(std::string("write: ") + std::strerror(errno));
            }
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
    void Send(const std::string& s) { Send(s.data(), s.size()); }

    // The whole of an open file, from the page cache to the socket.
    void SendFile(int file, size_t n) {
        off_t offset = 0;
        while (n > 0) {
            ssize_t w = sendfile(fd_, file, &offset, n);
            if (w <= 0) {
                Fail(std::string("sendfile: ") + std::strerror(errno));
            }
            n -= static_cast<size_t>(w);
        }
    }

    // Reads up to the last line of one reply ("NNN text" or "NNN") and
    // returns its code. Replies here are never pipelined, so nothing of the
    // next reply can be in the buffer.
    int Reply() {
        for (;;) {
            size_t eol;
            while ((eol = pending_.find("\r\n")) != std::string::npos) {
                const bool last = eol < 4 || pending_[3] != '-';
                const int code = std::atoi(pending_.c_str());
                pending_.erase(0, eol + 2);
                if (last) {
                    return code;
                }
            }
            char buf[4096];
            ssize_t r = read(fd_, buf, sizeof buf);
            if (r <= 0) {
                Fail("connection closed by the server");
            }
            pending_.append(buf, static_cast<size_t>(r));
        }
    }

    void Expect(const std::string& command, int code) {
        if (!command.empty()) {
            Send(command);
        }
        int got = Reply();
        if (got != code) {
            Fail("expected " + std::to_string(code) + ", got " + std::to_string(got) + " after " +
                 command);
        }
    }

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: smtp-floor HOST PORT RCPTS MESSAGE\n");
        return 2;
    }
    const long rcpts = std::atol(argv[3]);
    const int message = open(argv[4], O_RDONLY);
    struct stat st {};
    if (message < 0 || fstat(message, &st) != 0 || rcpts <= 0) {
        Fail("cannot read the message, or no recipients");
    }
    const size_t bytes = static_cast<size_t>(st.st_size);

    Connection c(argv[1], std::atoi(argv[2]));
    c.Expect("", 220);
    c.Expect("HELO floor.example\r\n", 250);
    c.Expect("MAIL FROM:<a@b.example>\r\n", 250);

    char command[64];
    Clock::time_point start = Clock::now();
    for (long i = 0; i < rcpts; ++i) {
        int n = std::snprintf(command, sizeof command, "RCPT TO:<user%07ld@example.com>\r\n", i);
        c.Send(command, static_cast<size_t>(n));
        if (c.Reply() != 250) {
            Fail("recipient refused");
        }
    }
    const long long rtt = NanosSince(start) / rcpts;

    c.Expect("DATA\r\n", 354);
    start = Clock::now();
    c.SendFile(message, bytes);
    c.Expect("", 250);
    const long long data = NanosSince(start);
    c.Expect("QUIT\r\n", 221);
    close(message);

    std::printf("rtt_ns=%lld data_ns=%lld bytes=%zu\n", rtt, data, bytes);
    return 0;
}
