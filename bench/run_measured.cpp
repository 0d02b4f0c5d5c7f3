// Runs one command and writes its exit status, wall-clock seconds and peak
// resident memory (KiB, ru_maxrss from wait4) to a file:
//
//   run_measured RESULT_FILE COMMAND [ARG...]
//
// The benchmark starts every program through this instead of from Python:
// Linux counts into a process's ru_maxrss the memory of the process it was
// forked from, up to the exec, so a program started from the interpreter
// would be charged the interpreter's 13 MiB. This launcher is linked
// statically and touches little, so what it adds stays far below the
// programs' own figures (run it on /bin/true to see the floor).
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fputs("usage: run_measured RESULT_FILE COMMAND [ARG...]\n", stderr);
        return 2;
    }
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child < 0) {
        std::perror("run_measured: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror("run_measured: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("run_measured: wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    double seconds = static_cast<double>(end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* result = std::fopen(argv[1], "w");
    if (!result) {
        std::perror(argv[1]);
        return 2;
    }
    std::fprintf(result, "%d %.6f %ld\n", code, seconds, usage.ru_maxrss);
    return std::fclose(result) == 0 ? 0 : 2;
}
