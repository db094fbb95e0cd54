/*
 * Runs a Python child process and learns from it in two ways: lines read from its output, kept in
 * events, and files it leaves in the scratch directory, named by message number. The constructor
 * waits for the line with the ports, which the server addresses are built from. events only grows,
 * and the counting methods first take in what has arrived, so they can compare counts from
 * different moments.
 */
#include "SmtpPeer.h"

#include "Loopback.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

std::vector<std::string> Arguments(const ScratchDir& dir, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {ZEPO_PYTHON, ZEPO_SOURCE_DIR "/tests/support/smtp_peer.py",
                                     dir.Path(".")};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

}  // namespace

// dir is declared before process, so it exists when Arguments uses it and is removed only after
// process has been destroyed.
SmtpPeer::SmtpPeer(const std::vector<std::string>& options) : process(Arguments(dir, options)) {
    if (!process.Started()) {
        ADD_FAILURE() << "cannot start " << ZEPO_PYTHON;
        return;
    }
    const std::optional<std::string> ports = process.ReadLine(std::chrono::seconds(10));
    // sscanf may have filled smtpPort before failing on the second number, so it is set back to 0,
    // which IsRunning reads as not running.
    if (!ports || std::sscanf(ports->c_str(), "PORTS %d %d", &smtpPort, &silentPort) != 2) {
        smtpPort = 0;
        ADD_FAILURE() << "the SMTP peer did not start (is python3-aiosmtpd installed?)";
    }
}

std::string SmtpPeer::Server() const {
    return "127.0.0.1:" + std::to_string(smtpPort);
}

std::string SmtpPeer::SilentServer() const {
    return "127.0.0.1:" + std::to_string(silentPort);
}

void SmtpPeer::ReadEvents(int timeoutMs) {
    // Only the first read waits; the others take the lines that are already there.
    for (auto line = process.ReadLine(milliseconds(timeoutMs)); line;
         line = process.ReadLine(milliseconds(0)))
        events.push_back(*line);
}

bool SmtpPeer::Saw(const std::string& event) {
    return Count(event) > 0;
}

int SmtpPeer::Count(const std::string& event) {
    ReadEvents(0);
    return static_cast<int>(std::count(events.begin(), events.end(), event));
}

bool SmtpPeer::WaitFor(const std::string& event, int timeoutMs, int times) {
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (Count(event) < times) {
        if (Clock::now() >= deadline)
            return false;
        // Waits in short slices, so the deadline is checked about every 20 ms while the child is
        // quiet.
        ReadEvents(20);
    }
    return true;
}

int SmtpPeer::SilentClosedBeforeNow(int timeoutMs) {
    const int probes = Count("SILENT PROBE");
    const int fd = ConnectToLoopback(static_cast<unsigned short>(silentPort));
    if (fd < 0)
        return -1;
    const bool marked =
        write(fd, "PROBE\n", 6) == 6 && WaitFor("SILENT PROBE", timeoutMs, probes + 1);
    // Counted after the mark has come back but before its connection is closed, so that its own
    // end is left out: with 2 earlier ends this is 2, the wait below is for the third, and 2 is
    // returned.
    const int closed = Count("SILENT CLOSED");
    close(fd);
    if (!marked || !WaitFor("SILENT CLOSED", timeoutMs, closed + 1))
        return -1;
    return closed;
}

int SmtpPeer::MessageCount() {
    ReadEvents(0);
    return std::count_if(events.begin(), events.end(),
                         [](const std::string& e) { return e.rfind("MESSAGE ", 0) == 0; });
}

std::string SmtpPeer::Message(int n) {
    // Its files are complete once the peer has reported it.
    WaitFor("MESSAGE " + std::to_string(n));
    return ReadFile(dir.Path(std::to_string(n) + ".eml"));
}

// Does not wait as Message does: before the message has been reported the file may be missing,
// which gives no lines, or incomplete.
std::vector<std::string> SmtpPeer::Envelope(int n) const {
    std::vector<std::string> lines;
    std::istringstream text(ReadFile(dir.Path(std::to_string(n) + ".env")));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

std::string SmtpPeer::Text(int n) const {
    return ReadFile(dir.Path(std::to_string(n) + ".text"));
}
