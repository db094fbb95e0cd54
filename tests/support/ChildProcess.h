// Child processes of the tests, started with posix_spawn.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Starts argv[0], a path, with argv and with in, out and err as its standard
// input, output and error (-1: this process's own): its pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err = -1);

// A helper program that a test runs beside itself (a server, a watchdog).
// Its standard input and output are pipes to the test, its standard error is
// the test's own. Only this object holds the test's ends of the pipes (they
// are close-on-exec), so the child sees its input close exactly when Stop
// closes it, or when the test process dies.
class ChildProcess {
public:
    // Starts argv[0], a path, with argv.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess() { Stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }

    // The next line the child writes to its standard output, without its
    // line feed; nothing when none has come within limit or the output has
    // ended.
    std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

    // Writes line and a line feed to the child's standard input; false when
    // it could not take it all.
    bool WriteLine(const std::string& line);

    // Closes the child's standard input, which these children take as the
    // sign to end, waits up to grace for it to exit, then kills it.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

    // For a child that ends by itself (zepo-send): waits up to limit for its
    // end and returns its exit status, -1 when a signal ended it, nothing
    // when it is still running then. cpuSeconds: its user and system time.
    std::optional<int> Wait(std::chrono::milliseconds limit, double* cpuSeconds = nullptr);
    // Sends it signal (SIGKILL: a crash, a power cut) and reaps it.
    void Kill(int signal);

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    std::string pending;  // read, but not yet a whole line
};
