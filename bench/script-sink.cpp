// An SMTP sink on 127.0.0.1 that behaves as a relay does when a mailing
// meets its limits: for the benchmarks that Postfix's smtp-sink, which takes
// every recipient, cannot give. Messages are read and dropped.
//
//   script-sink [--limit N] [--refuse-odd] [--unknown-mod M R] [--refuse-after T]
//               [--cap-attempts N [--cap-pause MS]] [--mark D FILE] [--check-once]
//
//   --limit N          452 4.5.3 to every RCPT TO past the Nth of a
//                      transaction, as Postfix's smtpd_recipient_limit
//   --refuse-odd       550 5.1.1 to every address whose last digit before
//                      the "@" is odd: half of a numbered list
//   --unknown-mod M R  550 5.1.1 to every address whose number (the digits
//                      before the "@") is R modulo M: e.g. 20 10 for 5 %
//   --refuse-after T   once T messages are taken, every later message is
//                      refused for good after its final dot (554 5.7.1): a
//                      relay that stops taking this mail part way, which
//                      ends the mailing
//   --cap-attempts N   "450 Too many recipient attempts" to every RCPT TO
//                      past the Nth of a connection, refused ones included,
//                      each after a pause (--cap-pause, 3000 ms unless told):
//                      a relay's rate limit per connection
//   --mark D FILE      creates FILE once D recipients have the message, and
//                      answers nothing after that: a client that is to be
//                      cancelled there is held until it is
//   --check-once       remembers every address that got the message: the
//                      summary says how many got it twice
//
// Prints "port P" once it listens, "delivered N transactions T" when a
// connection ends, and when its standard input closes, before it ends,
// "summary delivered=N distinct=D twice=X connections=C most_messages=M
// over_cap=O": recipients that got the message, different ones among them
// (with --check-once, else 0), those that got it more than once, the
// connections, the most messages one connection carried, and RCPTs asked
// past the cap. Serves one connection at a time, as a mailing uses them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

struct Options {
    long limit = -1;
    bool refuseOdd = false;
    long unknownModulus = 0;
    long unknownRest = 0;
    long refuseAfter = -1;
    long capAttempts = -1;
    long capPauseMs = 3000;
    long markAt = -1;
    const char* markFile = nullptr;
    bool checkOnce = false;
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

// The address of "RCPT TO:<...>", without its brackets.
std::string_view AddressOf(std::string_view line) {
    const std::size_t open = line.find('<');
    const std::size_t close = line.rfind('>');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return line.substr(std::min(line.size(), std::size_t(8)));
    return line.substr(open + 1, close - open - 1);
}

// The number of an address: the digits right before its "@"; -1 without.
long NumberOf(std::string_view address) {
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos)
        return -1;
    std::size_t begin = at;
    while (begin > 0 && address[begin - 1] >= '0' && address[begin - 1] <= '9')
        --begin;
    if (begin == at)
        return -1;
    long n = 0;
    for (std::size_t i = begin; i < at; ++i)
        n = n * 10 + (address[i] - '0');
    return n;
}

class Sink {
public:
    explicit Sink(const Options& options) : options(options) {}

    // Serves one connection until the client or the script ends it.
    void Serve(int fd) {
        client = fd;
        ++connections;
        attempts = 0;
        messagesHere = 0;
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

    void PrintSummary() const {
        std::size_t twice = 0;
        for (const auto& [address, times] : got)
            if (times > 1)
                ++twice;
        std::printf(
            "summary delivered=%ld distinct=%zu twice=%zu connections=%ld most_messages=%ld "
            "over_cap=%ld\n",
            delivered, got.size(), twice, connections, mostMessages, overCap);
        std::fflush(stdout);
    }

    long delivered = 0;
    long transactions = 0;

private:
    void Say(const char* reply) {
        const std::size_t n = std::strlen(reply);
        if (write(client, reply, n) != ssize_t(n))
            return;  // the client went away; its read ends the connection
    }

    bool Unknown(std::string_view address) const {
        if (options.refuseOdd) {
            const long n = NumberOf(address);
            if (n >= 0 && n % 2 == 1)
                return true;
        }
        if (options.unknownModulus > 0) {
            const long n = NumberOf(address);
            if (n >= 0 && n % options.unknownModulus == options.unknownRest)
                return true;
        }
        return false;
    }

    // Answers one command line; false when the connection is to end.
    bool Command(std::string_view line) {
        if (StartsWith(line, "HELO") || StartsWith(line, "EHLO")) {
            Say("250 sink.example\r\n");
        } else if (StartsWith(line, "MAIL FROM:")) {
            Reset();
            Say("250 2.1.0 Ok\r\n");
        } else if (StartsWith(line, "RCPT TO:")) {
            ++asked;
            ++attempts;
            const std::string_view address = AddressOf(line);
            if (options.capAttempts >= 0 && attempts > options.capAttempts) {
                ++overCap;
                std::this_thread::sleep_for(std::chrono::milliseconds(options.capPauseMs));
                Say("450 Too many recipient attempts\r\n");
            } else if (options.limit >= 0 && asked > options.limit) {
                Say("452 4.5.3 Error: too many recipients\r\n");
            } else if (Unknown(address)) {
                Say("550 5.1.1 Recipient address rejected: User unknown\r\n");
            } else {
                ++accepted;
                if (options.checkOnce)
                    taken.emplace_back(address);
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
            Reset();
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

    void Reset() {
        asked = accepted = 0;
        taken.clear();
    }

    bool EndOfData() {
        inData = false;
        if (options.refuseAfter >= 0 && transactions >= options.refuseAfter) {
            Reset();
            Say("554 5.7.1 Message refused: this relay takes no more of this mail\r\n");
            return true;
        }
        delivered += accepted;
        ++transactions;
        mostMessages = std::max(mostMessages, ++messagesHere);
        for (std::string& address : taken)
            ++got[std::move(address)];
        Reset();
        // Before the reply: once the client knows, so does the file.
        if (options.markFile && delivered >= options.markAt) {
            close(open(options.markFile, O_WRONLY | O_CREAT, 0644));
            options.markFile = nullptr;
            held = true;
        }
        Say("250 2.0.0 Ok: queued\r\n");
        return true;
    }

    Options options;
    int client = -1;
    bool inData = false;
    bool held = false;  // marked: nothing more is answered
    long asked = 0;     // RCPT TO of this transaction
    long accepted = 0;  // of them
    long attempts = 0;  // RCPT TO of this connection
    long connections = 0;
    long messagesHere = 0;  // of this connection
    long mostMessages = 0;
    long overCap = 0;
    std::vector<std::string> taken;             // accepted in this transaction (--check-once)
    std::unordered_map<std::string, long> got;  // every address that got it, and how often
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
        else if (arg == "--unknown-mod" && i + 2 < argc) {
            options.unknownModulus = std::atol(argv[++i]);
            options.unknownRest = std::atol(argv[++i]);
        } else if (arg == "--refuse-after" && i + 1 < argc)
            options.refuseAfter = std::atol(argv[++i]);
        else if (arg == "--cap-attempts" && i + 1 < argc)
            options.capAttempts = std::atol(argv[++i]);
        else if (arg == "--cap-pause" && i + 1 < argc)
            options.capPauseMs = std::atol(argv[++i]);
        else if (arg == "--mark" && i + 2 < argc) {
            options.markAt = std::atol(argv[++i]);
            options.markFile = argv[++i];
        } else if (arg == "--check-once")
            options.checkOnce = true;
        else {
            std::fprintf(stderr,
                         "usage: script-sink [--limit N] [--refuse-odd] [--unknown-mod M R] "
                         "[--refuse-after T] [--cap-attempts N [--cap-pause MS]] "
                         "[--mark D FILE] [--check-once]\n");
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
            if (read(STDIN_FILENO, &byte, 1) <= 0) {
                sink.PrintSummary();
                return 0;
            }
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
