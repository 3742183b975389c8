// What the station's journal costs per unit: one line of the size a unit
// writes, appended with one write and made durable with fsync
// (Journal::append), against the same write without the fsync.  The file
// lies in the folder VESK_BENCH_JOURNAL_DIR names (default: the current
// one), so that the figure is that of the file system the journal will
// live on.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "journal.h"

namespace {

// A unit's line as the station writes it: about 480 bytes.
const char *const LINE =
    "{\"started\":\"2025-06-01T10:00:00.123Z\",\"ended\":\"2025-06-01T10:00:05.801Z\",\"location\":\"3-1.4\","
    "\"serial\":\"VSIM00000001\",\"mode\":\"application\",\"version_before\":\"1.2.3\",\"version_after\":\"1.2.3\","
    "\"image\":\"firmware.bin\",\"image_size\":49152,"
    "\"image_sha256\":\"5f70bf18a086007016e948b04aed3b82103a36bea41755b6cddfaf10ace3c6ef\",\"result\":\"flashed\","
    "\"reason\":null,\"state\":\"runs the new image\",\"seconds\":5.790}";

std::string journal_path(const char *name)
{
    const char *dir = getenv("VESK_BENCH_JOURNAL_DIR");
    return std::string(dir && *dir ? dir : ".") + "/" + name;
}

void BM_JournalAppendFsync(benchmark::State &state)
{
    std::string path = journal_path("bench-journal.jsonl");
    unlink(path.c_str());
    journal::Journal j;
    std::string note;
    std::string problem = j.open(path, &note);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return;
    }
    for (auto _ : state) {
        problem = j.append(LINE);
        if (!problem.empty()) {
            state.SkipWithError(problem.c_str());
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)(strlen(LINE) + 1));
    unlink(path.c_str());
}
BENCHMARK(BM_JournalAppendFsync)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same line to the same kind of file, left to the page cache.
void BM_WriteWithoutFsync(benchmark::State &state)
{
    std::string path = journal_path("bench-write.jsonl");
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        state.SkipWithError("cannot make the file");
        return;
    }
    std::string whole = std::string(LINE) + "\n";
    for (auto _ : state) {
        if (write(fd, whole.data(), whole.size()) != (ssize_t)whole.size()) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)whole.size());
    close(fd);
    unlink(path.c_str());
}
BENCHMARK(BM_WriteWithoutFsync)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
