// The journal file.  Only a regular file is taken: fsync makes lines
// durable there and nowhere else, and a device such as /dev/full would
// swallow them.  A file that holds something else than JSON lines is
// refused rather than cut, so that a journal path typed by mistake never
// costs a file its end.
#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <stdlib.h>

#include "utf8.h"
#else
#include <unistd.h>
#endif

namespace journal {
namespace {

const size_t TAIL_STEP = 4096; // bytes read at a time looking back for the last line's end
const size_t TAIL_SHOWN = 120; // bytes of a cut line quoted in the note
const char LINE_START = '{';

#ifdef _WIN32
using offset_t = long long;

int open_file(const std::string &path)
{
    std::vector<wchar_t> wide(path.size() + 1);
    if (utf8_to_wide(path.c_str(), wide.data(), wide.size()) == (size_t)-1) {
        errno = EINVAL;
        return -1;
    }
    return _wopen(wide.data(), _O_RDWR | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

bool regular(int fd, offset_t *size)
{
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0)
        return false;
    *size = st.st_size;
    return (st.st_mode & _S_IFMT) == _S_IFREG;
}

long read_at(int fd, offset_t at, char *buf, size_t n)
{
    if (_lseeki64(fd, at, SEEK_SET) < 0)
        return -1;
    return _read(fd, buf, (unsigned)n);
}

int cut_at(int fd, offset_t size)
{
    return _chsize_s(fd, size) == 0 ? 0 : -1;
}

int sync_file(int fd)
{
    return _commit(fd);
}

long write_some(int fd, const char *data, size_t n)
{
    return _write(fd, data, (unsigned)n);
}

void close_file(int fd)
{
    _close(fd);
}

struct tm utc_of(time_t t)
{
    struct tm out;
    gmtime_s(&out, &t);
    return out;
}
#else
using offset_t = off_t;

int open_file(const std::string &path)
{
    // Without O_NONBLOCK a FIFO would wait for a reader before it could be
    // refused.
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
}

bool regular(int fd, offset_t *size)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    *size = st.st_size;
    return S_ISREG(st.st_mode);
}

long read_at(int fd, offset_t at, char *buf, size_t n)
{
    return (long)pread(fd, buf, n, at);
}

int cut_at(int fd, offset_t size)
{
    return ftruncate(fd, size);
}

int sync_file(int fd)
{
    return fsync(fd);
}

long write_some(int fd, const char *data, size_t n)
{
    return (long)::write(fd, data, n);
}

void close_file(int fd)
{
    ::close(fd);
}

struct tm utc_of(time_t t)
{
    struct tm out;
    gmtime_r(&t, &out);
    return out;
}
#endif

std::string why(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

// Where the last whole line ends: the offset just past its newline, 0 when
// there is none, -1 when the file cannot be read.
offset_t last_line_end(int fd, offset_t size)
{
    char buf[TAIL_STEP];
    offset_t end = size;
    while (end > 0) {
        size_t n = end < (offset_t)TAIL_STEP ? (size_t)end : TAIL_STEP;
        offset_t at = end - (offset_t)n;
        if (read_at(fd, at, buf, n) != (long)n)
            return -1;
        for (size_t i = n; i > 0; i--)
            if (buf[i - 1] == '\n')
                return at + (offset_t)i;
        end = at;
    }
    return 0;
}

// Cuts off what follows the last whole line: a line a crash left
// unfinished.  "" or why it could not be done; *note says what was cut.
std::string cut_unfinished(int fd, offset_t size, std::string *note)
{
    char first = 0;
    if (size == 0)
        return "";
    if (read_at(fd, 0, &first, 1) != 1)
        return why("it cannot be read");
    if (first != LINE_START)
        return "it is not a journal: it does not begin with a JSON object";
    offset_t keep = last_line_end(fd, size);
    if (keep < 0)
        return why("it cannot be read");
    if (keep == size)
        return "";
    std::string tail((size_t)(size - keep < (offset_t)TAIL_SHOWN ? size - keep : (offset_t)TAIL_SHOWN), '\0');
    if (read_at(fd, keep, &tail[0], tail.size()) != (long)tail.size())
        return why("it cannot be read");
    if (cut_at(fd, keep) != 0 || sync_file(fd) != 0)
        return why("its unfinished last line cannot be cut off");
    for (char &c : tail)
        if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F)
            c = '?';
    *note = "cut off an unfinished last line of " + std::to_string((long long)(size - keep)) +
        " bytes that a crash left: " + tail;
    return "";
}

} // namespace

Journal::~Journal()
{
    if (fd_ >= 0)
        close_file(fd_);
}

std::string Journal::open(const std::string &path, std::string *note)
{
    note->clear();
    int fd = open_file(path);
    if (fd < 0)
        return strerror(errno);
    offset_t size = 0;
    std::string problem;
    if (!regular(fd, &size))
        problem = "it is not a regular file, where each line could be made durable";
    if (problem.empty())
        problem = cut_unfinished(fd, size, note);
    // A file system that cannot sync says so now rather than at the first unit.
    if (problem.empty() && sync_file(fd) != 0)
        problem = why("the file system does not make it durable");
    if (!problem.empty()) {
        close_file(fd);
        return problem;
    }
    fd_ = fd;
    return "";
}

std::string Journal::append(const std::string &line)
{
    std::lock_guard<std::mutex> hold(writing_);
    std::string whole = line + "\n";
    offset_t before = 0;
    if (fd_ < 0 || !regular(fd_, &before))
        return "the journal is not open";
    long n;
    do
        n = write_some(fd_, whole.data(), whole.size());
    while (n < 0 && errno == EINTR);
    if (n != (long)whole.size()) {
        std::string problem = n < 0 ? why("it cannot be written") : "it took only part of a line (the disk is full?)";
        // A part of a line would break every reader after it.
        if (n > 0 && cut_at(fd_, before) != 0)
            problem += "; the part written stays";
        return problem;
    }
    if (sync_file(fd_) != 0)
        return why("the file system did not make the line durable");
    return "";
}

bool Journal::is_open() const
{
    return fd_ >= 0;
}

std::string utc_now()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    struct tm t = utc_of(system_clock::to_time_t(now));
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &t);
    char with_ms[40];
    snprintf(with_ms, sizeof with_ms, "%s.%03dZ", text, (int)ms);
    return with_ms;
}

} // namespace journal
