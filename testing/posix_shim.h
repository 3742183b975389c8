// The few POSIX calls the tests use that MinGW lacks, on Windows' own
// calls.  The Windows build puts this ahead of every test source.
#ifndef VESK_POSIX_SHIM_H
#define VESK_POSIX_SHIM_H

#ifdef _WIN32
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

inline int setenv(const char *name, const char *value, int replace)
{
    if (!replace && getenv(name))
        return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char *name)
{
    return _putenv_s(name, "") == 0 ? 0 : -1;
}

// Reads at `at` and leaves the file's position where it was.
inline ssize_t pread(int fd, void *buf, size_t n, long long at)
{
    long long was = _lseeki64(fd, 0, SEEK_CUR);
    if (was < 0 || _lseeki64(fd, at, SEEK_SET) < 0)
        return -1;
    int got = _read(fd, buf, (unsigned)n);
    _lseeki64(fd, was, SEEK_SET);
    return got;
}
#endif

#endif
