// Runs one command and writes its wall-clock time and peak memory to a file.
//
//   measure [--no-huge-pages] RESULT COMMAND [ARGS...]
//
// --no-huge-pages runs the command with transparent huge pages turned off
// for it (PR_SET_THP_DISABLE, which it inherits): the kernel then ignores
// its MADV_HUGEPAGE hints, as a kernel set to "never" would.
// RESULT receives "wall_ns peak_kb". The command inherits standard input,
// output and error; measure exits with its status. Peak memory is the
// child's ru_maxrss. It must be spawned from a small process: a child forked
// from a large one (the Python driver) reports the parent's size until it
// execs. The clock runs from just before the spawn to the reaped exit, so
// nothing of this launcher's own start-up is counted.
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--no-huge-pages") == 0) {
        if (prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) != 0) {
            std::perror("prctl");
            return 1;
        }
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: measure [--no-huge-pages] RESULT COMMAND [ARGS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror(argv[2]);
        return 127;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return 1;
    }
    const auto wall = std::chrono::steady_clock::now() - start;

    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "%lld %ld\n", static_cast<long long>(std::chrono::nanoseconds(wall).count()),
                 usage.ru_maxrss);
    std::fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
