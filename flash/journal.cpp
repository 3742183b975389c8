// The journal file.  Only a regular file is taken, never through a link:
// fsync makes lines durable there and nowhere else, a device such as
// /dev/full would swallow them, and a link could point the lines at a
// file of someone else's choosing.  A file whose lines are not all
// journal records is refused and left as it is, its last line included,
// so that a journal path typed by mistake never costs a file its end.
//
// The station holds an exclusive flock on the file for its whole run, so
// that no second station appends beside it.  A writer that takes no lock
// may still append; a line that went out in part is therefore taken back
// only where its own bytes are still the file's last.
#include "journal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <vector>

#include "utf8.h"

#ifdef _WIN32
#include <io.h>
#include <stdlib.h>
#include <windows.h>
#else
#include <stdio.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace journal {
namespace {

const size_t READ_STEP = 65536; // bytes read at a time checking the lines
const size_t TAIL_SHOWN = 120;  // bytes of a cut line quoted in the note
const size_t LINE_MAX = 65536;  // far longer than any record the station writes
// How every record begins: the station writes "started" first.
const char RECORD_START[] = "{\"started\":\"";
const size_t RECORD_START_LEN = sizeof RECORD_START - 1;
const char RECORD_END = '}';
const unsigned char CONTROL_END = 0x20;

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

bool is_link_error()
{
    return false;
}

// The whole file, for as long as the descriptor is open.  false when
// another holds it.
bool lock_file(int fd)
{
    OVERLAPPED at = {};
    HANDLE h = (HANDLE)_get_osfhandle(fd);
    return LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

std::string holder_of(int)
{
    return "";
}

offset_t position(int fd)
{
    return _lseeki64(fd, 0, SEEK_CUR);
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
    return ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
}

bool is_link_error()
{
    return errno == ELOOP;
}

bool lock_file(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

// The program and process that hold a flock on the file open at `fd`, as
// the kernel lists them in /proc/locks ("vesk-flash, pid 4242"), or "".
std::string holder_of(int fd)
{
    struct stat st;
    FILE *locks = fstat(fd, &st) == 0 ? fopen("/proc/locks", "re") : nullptr;
    if (!locks)
        return "";
    char line[256];
    long pid = -1;
    while (pid < 0 && fgets(line, sizeof line, locks)) {
        char kind[16];
        long who;
        unsigned major, minor;
        unsigned long inode;
        // A waiter's line has "->" where the kind stands.
        if (sscanf(line, "%*s %15s %*s %*s %ld %x:%x:%lu", kind, &who, &major, &minor, &inode) == 5 &&
            strcmp(kind, "FLOCK") == 0 && inode == (unsigned long)st.st_ino && makedev(major, minor) == st.st_dev)
            pid = who;
    }
    fclose(locks);
    if (pid <= 0)
        return "";
    std::string name;
    FILE *comm = fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (comm && fgets(line, sizeof line, comm))
        name = std::string(line, strcspn(line, "\n")) + ", ";
    if (comm)
        fclose(comm);
    return name + "pid " + std::to_string(pid);
}

offset_t position(int fd)
{
    return lseek(fd, 0, SEEK_CUR);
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

// Whether `line` (without its newline) is a record the station wrote: one
// JSON object, begun as the station begins it, in valid UTF-8 with no
// control character.
bool is_record(const std::string &line)
{
    if (line.size() <= RECORD_START_LEN || line.compare(0, RECORD_START_LEN, RECORD_START) != 0 ||
        line.back() != RECORD_END)
        return false;
    for (unsigned char c : line)
        if (c < CONTROL_END)
            return false;
    return utf8_valid(line.data(), line.size(), nullptr) == line.size();
}

// Whether `tail`, a last line without its newline, is what a crash leaves
// of a record: the start of one, cut short.
bool is_cut_record(const std::string &tail)
{
    size_t n = tail.size() < RECORD_START_LEN ? tail.size() : RECORD_START_LEN;
    return tail.compare(0, n, RECORD_START, n) == 0;
}

// Reads the file's lines and checks that each is a record.  "" or why
// not; *keep is where the last whole line ends, and *tail what follows it.
std::string check_lines(int fd, offset_t size, offset_t *keep, std::string *tail)
{
    std::vector<char> buf(READ_STEP);
    std::string line;
    long long number = 1;
    *keep = 0;
    for (offset_t at = 0; at < size;) {
        size_t want = size - at < (offset_t)buf.size() ? (size_t)(size - at) : buf.size();
        long got = read_at(fd, at, buf.data(), want);
        if (got <= 0)
            return why("it cannot be read");
        for (long i = 0; i < got; i++) {
            if (buf[(size_t)i] != '\n') {
                if (line.size() == LINE_MAX)
                    return "it is not a journal: line " + std::to_string(number) + " is longer than any record";
                line += buf[(size_t)i];
                continue;
            }
            if (!is_record(line))
                return "it is not a journal: line " + std::to_string(number) + " is no journal record";
            line.clear();
            number++;
            *keep = at + i + 1;
        }
        at += got;
    }
    if (!line.empty() && !is_cut_record(line))
        return "it is not a journal: its last line is no journal record";
    *tail = line;
    return "";
}

// Checks the lines, then cuts off what follows the last whole one: a line
// a crash left unfinished.  "" or why not; *note says what was cut.
std::string cut_unfinished(int fd, offset_t size, std::string *note)
{
    offset_t keep = 0;
    std::string tail;
    std::string problem = check_lines(fd, size, &keep, &tail);
    if (!problem.empty() || tail.empty())
        return problem;
    if (cut_at(fd, keep) != 0 || sync_file(fd) != 0)
        return why("its unfinished last line cannot be cut off");
    tail.resize(tail.size() < TAIL_SHOWN ? tail.size() : TAIL_SHOWN);
    for (char &c : tail)
        if ((unsigned char)c < CONTROL_END || (unsigned char)c >= 0x7F)
            c = '?';
    *note = "cut off an unfinished last line of " + std::to_string((long long)(size - keep)) +
        " bytes that a crash left: " + tail;
    return "";
}

// Takes back the first n bytes of `whole` that an append wrote, when they
// are still the file's last: whatever another writer appended after them
// stays, and so do they.  true when they were taken back.
bool take_back(int fd, const std::string &whole, size_t n)
{
    // An append leaves the position just past the bytes it wrote.
    offset_t end = position(fd);
    offset_t size = 0;
    if (end < (offset_t)n || !regular(fd, &size) || size != end)
        return false;
    std::string back(n, '\0');
    if (read_at(fd, end - (offset_t)n, &back[0], n) != (long)n || back.compare(0, n, whole, 0, n) != 0)
        return false;
    return cut_at(fd, end - (offset_t)n) == 0;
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
        return is_link_error() ? "it is a symbolic link, which is not followed" : strerror(errno);
    offset_t size = 0;
    std::string problem;
    if (!regular(fd, &size))
        problem = "it is not a regular file, where each line could be made durable";
    if (problem.empty() && !lock_file(fd)) {
        std::string holder = holder_of(fd);
        problem = "another station is writing it" + (holder.empty() ? "" : " (" + holder + ")");
    }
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
    if (fd_ < 0)
        return "the journal is not open";
    long n;
    do
        n = write_some(fd_, whole.data(), whole.size());
    while (n < 0 && errno == EINTR);
    if (n != (long)whole.size()) {
        std::string problem = n < 0 ? why("it cannot be written") : "it took only part of a line (the disk is full?)";
        // A part of a line would break every reader after it.
        if (n > 0 && !take_back(fd_, whole, (size_t)n))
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
