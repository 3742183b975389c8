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
#include <limits>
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

int open_to_read(const std::string &path)
{
    std::vector<wchar_t> wide(path.size() + 1);
    if (utf8_to_wide(path.c_str(), wide.data(), wide.size()) == (size_t)-1) {
        errno = EINVAL;
        return -1;
    }
    return _wopen(wide.data(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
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

// Reading a copy through a link writes nowhere, so a link is followed.
int open_to_read(const std::string &path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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

// Where the file's data ends before the NUL bytes at its end, which some
// file systems leave after a power cut in place of the lines they had not
// yet written.  -1 when it cannot be read.
offset_t data_end(int fd, offset_t size)
{
    std::vector<char> buf(READ_STEP);
    while (size > 0) {
        size_t want = size < (offset_t)buf.size() ? (size_t)size : buf.size();
        long got = read_at(fd, size - (offset_t)want, buf.data(), want);
        if (got != (long)want)
            return -1;
        for (size_t i = want; i > 0; i--)
            if (buf[i - 1] != '\0')
                return size - (offset_t)(want - i);
        size -= (offset_t)want;
    }
    return 0;
}

// Reads the lines in [0, end) and checks that each is a record.  "" or why
// not; *keep is where the last whole line ends, *tail what follows it, and
// *count how many whole lines there are.  With `records`, the first
// `wanted` lines go there too.
std::string check_lines(int fd, offset_t end, offset_t *keep, std::string *tail, long long *count,
                        std::vector<std::string> *records = nullptr, long long wanted = 0)
{
    std::vector<char> buf(READ_STEP);
    std::string line;
    long long number = 1;
    *keep = 0;
    *count = 0;
    for (offset_t at = 0; at < end;) {
        size_t want = end - at < (offset_t)buf.size() ? (size_t)(end - at) : buf.size();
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
            if (records && number <= wanted)
                records->push_back(line);
            *count = number;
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
// a crash left unfinished, or NUL bytes.  "" or why not; *note says what
// was cut.
std::string cut_unfinished(int fd, offset_t size, std::string *note, long long *count)
{
    offset_t keep = 0;
    std::string tail;
    offset_t end = data_end(fd, size);
    if (end < 0)
        return why("it cannot be read");
    std::string problem = check_lines(fd, end, &keep, &tail, count);
    if (!problem.empty() || keep == size)
        return problem;
    if (cut_at(fd, keep) != 0 || sync_file(fd) != 0)
        return why("its unfinished last line cannot be cut off");
    tail.resize(tail.size() < TAIL_SHOWN ? tail.size() : TAIL_SHOWN);
    for (char &c : tail)
        if ((unsigned char)c < CONTROL_END || (unsigned char)c >= 0x7F)
            c = '?';
    std::string zeros = end < size ? std::to_string((long long)(size - end)) + " NUL bytes" : "";
    *note = "cut off an unfinished last line of " + std::to_string((long long)(size - keep)) +
        " bytes that a crash left: " + tail + (!tail.empty() && !zeros.empty() ? " and " : "") + zeros;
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
        problem = cut_unfinished(fd, size, note, &lines_);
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

std::string Journal::append(const std::string &line, long long *seq)
{
    std::lock_guard<std::mutex> hold(writing_);
    std::string whole = line + "\n";
    if (fd_ < 0)
        return "the journal is not open";
    // A line after that part would be joined to it and lost to every reader.
    if (torn_)
        return "a part of an earlier line stays at its end";
    long n;
    do
        n = write_some(fd_, whole.data(), whole.size());
    while (n < 0 && errno == EINTR);
    if (n != (long)whole.size()) {
        std::string problem = n < 0 ? why("it cannot be written") : "it took only part of a line (the disk is full?)";
        // A part of a line would break every reader after it.
        if (n > 0 && !take_back(fd_, whole, (size_t)n)) {
            problem += "; the part written stays";
            torn_ = true;
        }
        return problem;
    }
    // The line is in the file now, durable or not, and holds its number.
    lines_++;
    if (sync_file(fd_) != 0)
        return why("the file system did not make the line durable");
    if (seq)
        *seq = lines_;
    return "";
}

long long Journal::lines() const
{
    std::lock_guard<std::mutex> hold(writing_);
    return lines_;
}

std::string Journal::read_back(long long n, std::vector<std::string> *out) const
{
    offset_t size = 0;
    offset_t keep = 0;
    long long count = 0;
    std::string tail;
    out->clear();
    if (fd_ < 0 || !regular(fd_, &size))
        return "the journal is not open";
    std::string problem = check_lines(fd_, size, &keep, &tail, &count, out, n);
    if (problem.empty() && count < n)
        problem = "it holds " + std::to_string(count) + " lines, fewer than " + std::to_string(n);
    return problem;
}

std::string read_lines(const std::string &path, std::vector<std::string> *out, std::string *note)
{
    out->clear();
    note->clear();
    int fd = open_to_read(path);
    if (fd < 0)
        return strerror(errno);
    offset_t size = 0, keep = 0, end = -1;
    long long count = 0;
    std::string tail, problem;
    if (!regular(fd, &size))
        problem = "it is not a regular file";
    if (problem.empty() && (end = data_end(fd, size)) < 0)
        problem = why("it cannot be read");
    if (problem.empty())
        problem = check_lines(fd, end, &keep, &tail, &count, out, std::numeric_limits<long long>::max());
    if (problem.empty() && keep < size)
        *note = "left out an unfinished last line of " + std::to_string((long long)(size - keep)) + " bytes";
    close_file(fd);
    return problem;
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
