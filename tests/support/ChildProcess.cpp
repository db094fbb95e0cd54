/*
 * Runs a program with its standard input and output on pipes, exchanges lines with it and reaps
 * it. The constructor spawns it and keeps this side's pipe ends; ReadLine collects what arrives in
 * pending and hands it out line by line. Stop, Wait and Kill share pid and set it to -1 once the
 * child is reaped, so that a later call cannot signal a process number the kernel has given to
 * another.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

pid_t Spawn(const std::vector<std::string>& argv, int in, int out, int err) {
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    // posix_spawn finds the end of the arguments by this null. The pointers before it lead into
    // argv's own strings, which outlive the call.
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[] = {in, out, err};
    // The copy that dup2 makes is not close-on-exec, so the child keeps it while the pipe ends
    // themselves vanish at exec.
    for (int i = 0; i < 3; ++i)
        if (sources[i] >= 0)
            posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return;
    }
    pid = Spawn(argv, in[0], out[1]);
    // The child's ends must not stay open here: while this process held out[1], ReadLine would
    // never see the output end.
    close(in[0]);
    close(out[1]);
    input = in[1];
    output = out[0];
}

std::optional<std::string> ChildProcess::ReadLine(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Looks in pending before polling, since one read can bring several lines: after "a\nb\n"
        // the first call returns "a" and the next returns "b" without touching the pipe.
        const std::size_t end = pending.find('\n');
        if (end != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return line;
        }
        if (output < 0)
            return std::nullopt;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pollfd p{output, POLLIN, 0};
        // The remaining time is held at 0 or above because poll takes a negative timeout as no
        // limit.
        if (poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0))) <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t got = read(output, buffer, sizeof buffer);
        if (got > 0) {
            pending.append(buffer, static_cast<std::size_t>(got));
        } else {
            close(output);
            output = -1;
        }
    }
}

bool ChildProcess::WriteLine(const std::string& line) {
    const std::string bytes = line + "\n";
    std::size_t done = 0;
    while (input >= 0 && done < bytes.size()) {
        // A pipe may take only part of the bytes, so the loop goes on from done.
        const ssize_t wrote = write(input, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0)
            return false;
        done += static_cast<std::size_t>(wrote);
    }
    return done == bytes.size();
}

namespace {

// Until pid has ended (its pidfd turns readable then) or deadline; true when
// it has. A child that cannot be opened so has been reaped already.
bool AwaitEnd(pid_t pid, Clock::time_point deadline) {
    // Through syscall: glibc 2.36's header declares pidfd_open without C
    // linkage.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return true;
    int ready = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        pollfd watched{fd, POLLIN, 0};
        ready = poll(&watched, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR)
            break;
    }
    close(fd);
    return ready > 0;
}

}  // namespace

void ChildProcess::Stop(milliseconds grace) {
    if (input >= 0) {
        close(input);
        input = -1;
    }
    if (pid > 0) {
        // 0 stands for a child still running, whether the grace ran out or waitpid found it so;
        // only then is it killed.
        const pid_t done = AwaitEnd(pid, Clock::now() + grace) ? waitpid(pid, nullptr, WNOHANG) : 0;
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    if (output >= 0) {
        close(output);
        output = -1;
    }
}

std::optional<int> ChildProcess::Wait(milliseconds limit, double* cpuSeconds) {
    if (pid <= 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    // A timeout leaves pid as it is, so the caller can wait again or call Stop.
    if (!AwaitEnd(pid, Clock::now() + limit))
        return std::nullopt;
    if (wait4(pid, &status, WNOHANG, &usage) != pid)
        return std::nullopt;
    pid = -1;
    if (cpuSeconds)
        *cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Kill(int signal) {
    if (pid <= 0)
        return;
    // The waitpid that follows has no limit, so signal must be one that ends the child.
    kill(pid, signal);
    waitpid(pid, nullptr, 0);
    pid = -1;
}
