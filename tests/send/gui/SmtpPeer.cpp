/*
 * Runs a Python script as a child process and follows it through two pipes: its standard output
 * brings one event per line, and closing its standard input tells it to end. The constructor waits
 * for the first line, which names the two ports. Saw, WaitFor and MessageCount drain the pipe into
 * a list that only grows, so an event once seen stays seen. Envelope and Text read files from the
 * shared scratch directory instead.
 */
#include "SmtpPeer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/ffile.h>
#include <wx/utils.h>

#include <algorithm>
#include <cstdio>

#include "GuiTest.h"

namespace {

// A file that cannot be opened gives an empty string; the second resize cuts the buffer to the
// bytes really read.
std::string ReadWhole(const std::string& path) {
    wxFFile file(wxString::FromUTF8(path), "rb");
    std::string bytes;
    if (file.IsOpened()) {
        bytes.resize(file.Length());
        bytes.resize(file.Read(bytes.data(), bytes.size()));
    }
    return bytes;
}

}  // namespace

SmtpPeer::SmtpPeer() {
    int in[2], out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child, while the copies made by dup2 stay
    // open there. If the child inherited in[1], closing toPeer would never give it an end of
    // input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipes for the SMTP peer";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = ZEPO_SOURCE_DIR "/tests/send/gui/smtp_peer.py";
    const std::string directory = dir.Path(".");
    char* argv[] = {const_cast<char*>(ZEPO_PYTHON), const_cast<char*>(script.c_str()),
                    const_cast<char*>(directory.c_str()), nullptr};
    const int spawned = posix_spawn(&pid, ZEPO_PYTHON, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    toPeer = in[1];
    fromPeer = out[0];
    if (spawned != 0) {
        // Keeps the destructor from waiting for or killing a process that was never started.
        pid = -1;
        ADD_FAILURE() << "cannot start " << ZEPO_PYTHON;
        return;
    }
    // Without this the read loop in ReadEvents would block once the pipe is empty.
    fcntl(fromPeer, F_SETFL, O_NONBLOCK);
    const long long deadline = guitest::NowMs() + 10000;
    while (events.empty() && guitest::NowMs() < deadline)
        ReadEvents(100);
    if (events.empty() ||
        std::sscanf(events[0].c_str(), "PORTS %d %d", &smtpPort, &silentPort) != 2)
        ADD_FAILURE() << "the SMTP peer did not start (is python3-aiosmtpd installed?)";
}

SmtpPeer::~SmtpPeer() {
    // Closing its standard input ends the peer.
    if (toPeer >= 0)
        close(toPeer);
    if (pid > 0) {
        // Gives the peer 200 times 10 ms, about two seconds, to end by itself before it is killed.
        for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
            wxMilliSleep(10);
        if (kill(pid, SIGKILL) == 0)
            waitpid(pid, nullptr, 0);
    }
    if (fromPeer >= 0)
        close(fromPeer);
}

wxString SmtpPeer::Server() const {
    return wxString::Format("127.0.0.1:%d", smtpPort);
}

wxString SmtpPeer::SilentServer() const {
    return wxString::Format("127.0.0.1:%d", silentPort);
}

void SmtpPeer::ReadEvents(int timeoutMs) {
    pollfd wait = {fromPeer, POLLIN, 0};
    if (fromPeer < 0 || poll(&wait, 1, timeoutMs) <= 0)
        return;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fromPeer, buffer, sizeof buffer)) > 0)
        partial.append(buffer, n);
    std::size_t end;
    // Only whole lines become events: "SILENT OPEN\nMESS" yields "SILENT OPEN" and leaves "MESS"
    // in partial for the next read.
    while ((end = partial.find('\n')) != std::string::npos) {
        events.push_back(partial.substr(0, end));
        partial.erase(0, end + 1);
    }
}

bool SmtpPeer::Saw(const std::string& event) {
    ReadEvents(0);
    return std::find(events.begin(), events.end(), event) != events.end();
}

bool SmtpPeer::WaitFor(const std::string& event, int timeoutMs) {
    const long long deadline = guitest::NowMs() + timeoutMs;
    while (!Saw(event)) {
        if (guitest::NowMs() >= deadline)
            return false;
        ReadEvents(20);
    }
    return true;
}

int SmtpPeer::MessageCount() {
    ReadEvents(0);
    return std::count_if(events.begin(), events.end(),
                         [](const std::string& e) { return e.rfind("MESSAGE ", 0) == 0; });
}

std::vector<std::string> SmtpPeer::Envelope(int n) const {
    std::vector<std::string> lines;
    const std::string text = ReadWhole(dir.Path(std::to_string(n) + ".env"));
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string SmtpPeer::Text(int n) const {
    return ReadWhole(dir.Path(std::to_string(n) + ".text"));
}
