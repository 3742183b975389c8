// The station's journal: one JSON object per line, appended, each line
// written whole with one write and made durable with fsync before its unit
// counts as done.  A crash of the host loses at most the lines of the
// units in flight, and the next opening cuts off an unfinished last line,
// so that a reader never meets one.  Earlier lines are never rewritten,
// and one station at a time writes a journal.
#ifndef VESK_FLASH_JOURNAL_H
#define VESK_FLASH_JOURNAL_H

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

namespace journal {

// The exit status when the journal cannot be written (EX_CANTCREAT of
// <sysexits.h>, which Windows lacks).
const int EXIT_CANNOT_WRITE = 73;

class Journal {
public:
    Journal() = default;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;
    ~Journal();

    // Opens the file at `path` (UTF-8) for appending, making it when it is
    // missing, and locks it against other stations until the journal is
    // destroyed.  "" when it can take lines, else why not: a link, no
    // regular file, another station's, or a line that is no record (the
    // file is then left as it was).  An unfinished last line, which only a
    // crash leaves, is cut off and described in *note ("" when none).
    std::string open(const std::string &path, std::string *note);
    // Appends `line` and a newline with one write, then waits until the
    // file system holds them.  "" on success, with the line's number in
    // *seq (when not null), else why not; a line that went out only in part
    // is taken back while it is still the file's last, and when it cannot
    // be, no line is appended after it.  Safe from several threads.
    std::string append(const std::string &line, long long *seq = nullptr);
    bool is_open() const;
    // How many lines the journal holds.  Lines are numbered from 1 in the
    // file's order; a number, once given, always names the same line.
    long long lines() const;
    // The first `n` lines, read again from the file.  "" or why not.
    std::string read_back(long long n, std::vector<std::string> *out) const;

private:
    int fd_ = -1;
    long long lines_ = 0;
    bool torn_ = false; // a part of a line stays at the end
    mutable std::mutex writing_;
};

// The whole lines of the journal at `path`, read without taking it over:
// a journal copied off a station, or one that a station still writes.  ""
// or why not; an unfinished last line is left out and told in *note.
std::string read_lines(const std::string &path, std::vector<std::string> *out, std::string *note);

// The time now in UTC, as ISO 8601 with milliseconds
// ("2025-06-01T10:00:00.123Z").
std::string utc_now();

} // namespace journal

#endif
