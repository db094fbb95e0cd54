/*
 * Runs child programs under a time limit and supplies the end-to-end tests with files, repeatable
 * bytes, mailbox names, output parsing and a Postfix setup. RunProcess is the core: it starts the
 * child with both outputs on pipes, drains them until they close or the deadline passes, then
 * reaps the child and fills in the result. The remaining functions are independent of it and keep
 * no state between calls.
 */
#include "SystemSupport.h"

#include "PostfixInstance.h"
#include "VrxBuilder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

ProcessResult RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    ProcessResult result;
    int out[2], err[2];
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = Spawn(argv, nothing, out[1], err[1]);
    close(nothing);
    // The parent must give up its copies of the write ends, or the reads below would never see end
    // of file and each run would last until its deadline.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }

    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Both pipes are watched together, so a child that fills one while the other is quiet does not
    // block.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // An interrupted poll starts over with the time left computed afresh, so signals do not
        // extend the limit.
        if (poll(fds, 2, int(left.count())) < 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A hang-up may leave unread bytes behind, so the pipe is closed only once read
            // returns nothing more. poll skips an entry whose fd is -1.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[65536];
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, std::size_t(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            close(fd.fd);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    result.maxRssKiB = usage.ru_maxrss;
    result.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // After a timeout the code stays -1, even if the child managed to exit before the kill.
    if (WIFEXITED(status) && !result.timedOut)
        result.exitCode = WEXITSTATUS(status);
    return result;
}

std::string WriteFile(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
    dir.File(name, bytes);
    return dir.Path(name);
}

std::string PseudoRandomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // The standard fixes the output sequence of mt19937, so a seed gives the same bytes with every
    // library.
    for (char& c : bytes)
        c = char(random());
    return bytes;
}

std::string AddressListFile(const std::vector<std::string>& addresses) {
    Rows rows;
    for (const std::string& address : addresses)
        rows.push_back({address});
    return TableFile({"eMail"}, rows);
}

std::vector<std::string> NumberedMailboxes(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char digits[16];
        // 7 becomes 00007; from 100000 on the names grow a digit longer.
        std::snprintf(digits, sizeof digits, "%05d", i);
        names.push_back(prefix + digits);
    }
    return names;
}

std::vector<std::string> TaggedLines(const std::string& out, const std::string& tag) {
    const std::string start = tag + ": ";
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(start, 0) == 0)
            lines.push_back(line.substr(start.size()));
    return lines;
}

std::size_t Occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Matches do not overlap: "aa" occurs once in "aaa". The needle must not be empty, or the
    // search would never advance.
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

PostfixOptions RecipientAccess(const std::string& table) {
    PostfixOptions options;
    options.defaultLimits = true;
    options.postscreen = false;
    options.mainCf =
        "smtpd_recipient_restrictions = check_recipient_access "
        "texthash:$config_directory/recipient-access\n";
    // The table is captured by value because the callback runs after this function has returned.
    options.prepare = [table](const std::string& configDir) {
        std::ofstream file(configDir + "/recipient-access", std::ios::binary);
        file << table;
        return file ? std::string() : "cannot write " + configDir + "/recipient-access";
    };
    return options;
}
