// A disk that fills, in this process: while the object lives, no file may
// grow past the limit, and a write past it fails with EFBIG ("File too
// large") as one on a full disk fails with ENOSPC. SIGXFSZ, which would end
// the process, is ignored meanwhile. Input streams are best made before it,
// since they are files too.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

struct file_size_limit {
    rlimit saved{};
    void (*saved_handler)(int) = SIG_DFL;

    explicit file_size_limit(uint64_t bytes)
    {
        saved_handler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit limited = saved;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~file_size_limit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, saved_handler);
    }
    file_size_limit(const file_size_limit&) = delete;
    file_size_limit& operator=(const file_size_limit&) = delete;
};
