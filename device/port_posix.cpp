// The systems with POSIX calls, where the device side began.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "port.h"

extern "C" {

int port_open_regular(const char *path, const char *mode, FILE **file, uint64_t *length)
{
    struct stat st;
    // Without O_NONBLOCK, a pipe with no writer would not even open.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return PORT_OPEN_MISSING;
    int rc = fstat(fd, &st) != 0 ? PORT_OPEN_NO_LENGTH : !S_ISREG(st.st_mode) ? PORT_OPEN_NOT_REGULAR : 0;
    *file = rc == 0 ? fdopen(fd, mode) : nullptr;
    if (!*file) {
        close(fd);
        return rc == 0 ? PORT_OPEN_MISSING : rc;
    }
    *length = (uint64_t)st.st_size;
    return 0;
}

const char *port_null_device(void)
{
    return "/dev/null";
}

void port_console_utf8(void)
{
}

void port_utf8_args(int *, char ***)
{
}

void port_catch_interrupt(void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler ? handler : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

} // extern "C"
