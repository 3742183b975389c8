// The longest the window keeps its event loop waiting, on the simulated
// bus with the real clock: a 10 ms timer notes every gap between its
// turns while the window holds a unit that stops answering its keep-alive
// and its version question, and while a file is dropped on it (the
// largest image allowed, then a 1 GiB file).  Prints one line per case;
// the goal is at most 1 s.  Not a test: the figures go in
// docs/performance.md.
//
//   QT_QPA_PLATFORM=offscreen build-bench/bench/bench_window_stall
#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "log.h"
#include "mainwindow.h"
#include "port.h"
#include "preflight.h"
#include "vesk_sim.h"

namespace {

const int ProbeMs = 10;

// Runs the event loop for `ms` with `start` called once it turns; the
// longest gap between two turns of the probe, in milliseconds.
qint64 longestGap(int ms, const std::function<void()> &start)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        qint64 now = clock.elapsed();
        longest = qMax(longest, now - last);
        last = now;
    });
    probe.start(ProbeMs);
    QTimer::singleShot(0, start);
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    return longest;
}

void drop(MainWindow *window, const std::string &path)
{
    QMimeData data;
    data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(path)) });
    QDropEvent dropped(window->rect().center(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window, &dropped);
}

std::string sparseFile(const std::string &name, uint64_t bytes)
{
    std::string path = std::string(P_tmpdir) + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0 || ftruncate(fd, (off_t)bytes) != 0)
        perror(path.c_str());
    if (fd >= 0)
        close(fd);
    return path;
}

} // namespace

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    log_level = 0;
    // The device side's console lines are not the figures.
    if (!freopen(port_null_device(), "w", stdout))
        return 1;
    vesk_sim_reset();
    vesk_sim_attach(VESK_SIM_APP);
    MainWindow window(nullptr);
    window.show();
    qint64 settle = longestGap(1000, [] {});

    // The keep-alive goes unanswered, then, once the back-off is over, the
    // version question of the reopened unit.
    qint64 silent = longestGap(4000, [] {
        vesk_sim_fault_silent(VESK_REQ_MEM, (int)vesk_sim_count(VESK_REQ_MEM) + 1);
        vesk_sim_fault_silent(VESK_REQ_VERSION, (int)vesk_sim_count(VESK_REQ_VERSION) + 1);
    });

    std::string largest = sparseFile("vesk-stall-largest.bin", IMAGE_FILE_MAX);
    qint64 largestGap = longestGap(1000, [&] { drop(&window, largest); });
    std::string huge = sparseFile("vesk-stall-1GiB.bin", 1ull << 30);
    qint64 hugeGap = longestGap(1000, [&] { drop(&window, huge); });
    unlink(largest.c_str());
    unlink(huge.c_str());

    fprintf(stderr, "settled, holding a unit that answers: longest gap %lld ms\n", (long long)settle);
    fprintf(stderr, "held unit silent to its keep-alive, then to its version: longest gap %lld ms\n",
            (long long)silent);
    fprintf(stderr, "file of %u MiB (the largest image) dropped: longest gap %lld ms\n", IMAGE_FILE_MAX / (1024 * 1024),
            (long long)largestGap);
    fprintf(stderr, "file of 1 GiB dropped: longest gap %lld ms\n", (long long)hugeGap);
    return 0;
}
