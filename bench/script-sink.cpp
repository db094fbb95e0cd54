// An SMTP sink on 127.0.0.1 that behaves as a relay does when a mailing
// meets its limits: for the window benchmarks that Postfix's smtp-sink, which
// takes every recipient, cannot give. Messages are read and dropped.
//
//   script-sink [--limit N] [--refuse-odd] [--hang-up-after T] [--mark D FILE]
//
//   --limit N          452 4.5.3 to every RCPT TO past the Nth of a
//                      transaction, as Postfix's smtpd_recipient_limit
//   --refuse-odd       550 5.1.1 to every address whose last digit before
//                      the "@" is odd: half of a numbered list
//   --hang-up-after T  closes the connection once T messages are taken, and
//                      greets every later one with 421 and closes it: a relay
//                      that goes down part way
//   --mark D FILE      creates FILE once D recipients have the message, and
//                      answers nothing after that: a client that is to be
//                      cancelled there is held until it is
//
// Prints "port P" once it listens, and "delivered N transactions T" when a
// connection ends. Serves one connection at a time, as a mailing uses them;
// ends when its standard input closes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Options {
    long limit = -1;
    bool refuseOdd = false;
    long hangUpAfter = -1;
    long markAt = -1;
    const char* markFile = nullptr;
};

[[noreturn]] void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

bool StartsWith(std::string_view line, std::string_view word) {
    if (line.size() < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if ((line[i] >= 'a' && line[i] <= 'z' ? line[i] - 32 : line[i]) != word[i])
            return false;
    return true;
}

// Whether the address in "RCPT TO:<...>" ends its local part in an odd digit.
bool OddAddress(std::string_view line) {
    const std::size_t at = line.rfind('@');
    if (at == std::string_view::npos || at == 0)
        return false;
    const char c = line[at - 1];
    return c >= '0' && c <= '9' && (c - '0') % 2 == 1;
}

class Sink {
public:
    explicit Sink(const Options& options) : options(options) {}

    // Serves one connection until the client or the script ends it.
    void Serve(int fd) {
        client = fd;
        if (down) {
            Say("421 4.3.2 Service shutting down\r\n");
            return;
        }
        Say("220 sink.example ESMTP\r\n");
        std::string in;
        char buf[64 * 1024];
        for (;;) {
            const ssize_t got = read(client, buf, sizeof buf);
            if (got <= 0)
                return;
            if (held)
                continue;
            in.append(buf, std::size_t(got));
            std::size_t done = 0;
            bool open = true;
            while (open) {
                if (inData) {
                    // The end of the data, also where it spans two reads.
                    const std::size_t end = in.find("\r\n.\r\n", done);
                    if (end == std::string::npos) {
                        // Only the last bytes can begin the end.
                        if (in.size() > done + 4)
                            done = in.size() - 4;
                        break;
                    }
                    done = end + 5;
                    open = EndOfData();
                    continue;
                }
                const std::size_t eol = in.find("\r\n", done);
                if (eol == std::string::npos)
                    break;
                open = Command(std::string_view(in).substr(done, eol - done));
                // The line end of DATA may be the start of the end of the data.
                done = inData ? eol : eol + 2;
            }
            in.erase(0, done);
            if (!open)
                return;
        }
    }

    long delivered = 0;
    long transactions = 0;

private:
    void Say(const char* reply) {
        const std::size_t n = std::strlen(reply);
        if (write(client, reply, n) != ssize_t(n))
            return;  // the client went away; its read ends the connection
    }

    // Answers one command line; false when the connection is to end.
    bool Command(std::string_view line) {
        if (StartsWith(line, "HELO") || StartsWith(line, "EHLO")) {
            Say("250 sink.example\r\n");
        } else if (StartsWith(line, "MAIL FROM:")) {
            asked = accepted = 0;
            Say("250 2.1.0 Ok\r\n");
        } else if (StartsWith(line, "RCPT TO:")) {
            ++asked;
            if (options.limit >= 0 && asked > options.limit) {
                Say("452 4.5.3 Error: too many recipients\r\n");
            } else if (options.refuseOdd && OddAddress(line)) {
                Say("550 5.1.1 Recipient address rejected: User unknown\r\n");
            } else {
                ++accepted;
                Say("250 2.1.5 Ok\r\n");
            }
        } else if (StartsWith(line, "DATA")) {
            if (accepted == 0) {
                Say("554 5.5.1 Error: no valid recipients\r\n");
            } else {
                inData = true;
                Say("354 End data with <CR><LF>.<CR><LF>\r\n");
            }
        } else if (StartsWith(line, "RSET")) {
            asked = accepted = 0;
            Say("250 2.0.0 Ok\r\n");
        } else if (StartsWith(line, "NOOP")) {
            Say("250 2.0.0 Ok\r\n");
        } else if (StartsWith(line, "QUIT")) {
            Say("221 2.0.0 Bye\r\n");
            return false;
        } else {
            Say("502 5.5.2 Error: command not recognized\r\n");
        }
        return true;
    }

    bool EndOfData() {
        inData = false;
        delivered += accepted;
        ++transactions;
        asked = accepted = 0;
        // Before the reply: once the client knows, so does the file.
        if (options.markFile && delivered >= options.markAt) {
            close(open(options.markFile, O_WRONLY | O_CREAT, 0644));
            options.markFile = nullptr;
            held = true;
        }
        Say("250 2.0.0 Ok: queued\r\n");
        if (options.hangUpAfter >= 0 && transactions >= options.hangUpAfter) {
            down = true;
            return false;
        }
        return true;
    }

    Options options;
    int client = -1;
    bool down = false;
    bool inData = false;
    bool held = false;  // marked: nothing more is answered
    long asked = 0;     // RCPT TO of this transaction
    long accepted = 0;  // of them
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--limit" && i + 1 < argc)
            options.limit = std::atol(argv[++i]);
        else if (arg == "--refuse-odd")
            options.refuseOdd = true;
        else if (arg == "--hang-up-after" && i + 1 < argc)
            options.hangUpAfter = std::atol(argv[++i]);
        else if (arg == "--mark" && i + 2 < argc) {
            options.markAt = std::atol(argv[++i]);
            options.markFile = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: script-sink [--limit N] [--refuse-odd] [--hang-up-after T] "
                         "[--mark D FILE]\n");
            return 2;
        }
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
        Fail("listen");
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    Sink sink(options);
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            Fail("poll");
        if (fds[1].revents != 0) {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0)
                return 0;
        }
        if (fds[0].revents == 0)
            continue;
        const int client = accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        const int on = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sink.Serve(client);
        close(client);
        std::printf("delivered %ld transactions %ld\n", sink.delivered, sink.transactions);
        std::fflush(stdout);
    }
}
