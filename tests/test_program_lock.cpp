#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "program_lock.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// What a taker gave, as text, so that a row's expectation reads as one:
// the locked file's path, or the result's name.
std::string outcome(int result)
{
    if (result == LOCK_BUSY)
        return "busy";
    if (result == LOCK_NO_PLACE)
        return "no place";
    if (result == LOCK_NONE)
        return "none";
    if (result < 0)
        return "result " + std::to_string(result);
#ifdef _WIN32
    return "locked";
#else
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(result)).c_str(), target, sizeof target);
    return n > 0 ? std::string(target, (size_t)n) : "an unknown file";
#endif
}

#ifndef _WIN32
const uid_t SAME_USER = (uid_t)-1;
const uid_t NOBODY = 65534;
// Far longer than any take on a machine whose two cores are busy with a VM
// beside the suite: a take still running then has hung on something planted.
// It costs nothing while the takes come back.
const std::chrono::seconds HANG_BOUND(60);

// Another program, as a child process: it takes a lock (as `uid` unless
// SAME_USER), tells what it got, and holds it until let_go().  A take that
// does not come back within the bound is killed and reads "hung".
class OtherProgram {
public:
    explicit OtherProgram(const std::function<int()> &take, uid_t uid = SAME_USER)
    {
        int report[2], hold[2];
        if (pipe(report) < 0)
            return;
        if (pipe(hold) == 0) {
            pid = fork();
            if (pid == 0)
                run(take, uid, report[1], hold[0]);
            close(hold[0]);
            holding = hold[1];
        }
        close(report[1]);
        got = pid > 0 ? read_report(report[0]) : "no child";
        close(report[0]);
    }
    ~OtherProgram() { let_go(); }
    OtherProgram(const OtherProgram &) = delete;
    OtherProgram &operator=(const OtherProgram &) = delete;

    void let_go()
    {
        if (holding >= 0)
            close(holding);
        holding = -1;
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        pid = -1;
    }

    std::string got = "no pipe";

private:
    // Keeps only its two pipe ends: a lock inherited from the test would
    // outlive the test's release of it.
    [[noreturn]] static void run(const std::function<int()> &take, uid_t uid, int report, int hold)
    {
        unsigned lo = (unsigned)std::min(report, hold), hi = (unsigned)std::max(report, hold);
        close_range(STDERR_FILENO + 1, lo - 1, 0);
        close_range(lo + 1, hi - 1, 0);
        close_range(hi + 1, ~0U, 0);
        bool became = uid == SAME_USER || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0);
        std::string said = became ? outcome(take()) : "could not become the other user";
        ssize_t sent = write(report, said.data(), said.size());
        close(report);
        char c;
        while (sent >= 0 && read(hold, &c, 1) > 0) { }
        _exit(0);
    }

    std::string read_report(int fd)
    {
        std::string text;
        auto deadline = std::chrono::steady_clock::now() + HANG_BOUND;
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            struct pollfd ready = { fd, POLLIN, 0 };
            if (left.count() <= 0 || poll(&ready, 1, (int)left.count()) <= 0) {
                kill(pid, SIGKILL);
                return "hung";
            }
            char part[256];
            ssize_t n = read(fd, part, sizeof part);
            if (n <= 0)
                return text;
            text.append(part, (size_t)n);
        }
    }

    pid_t pid = -1;
    int holding = -1;
};

// A take that could hang runs in another program, bounded.
std::string bounded(const std::function<int()> &take)
{
    return OtherProgram(take).got;
}
#else
std::string bounded(const std::function<int()> &take)
{
    int result = take();
    std::string said = outcome(result);
    program_lock_release(result);
    return said;
}
#endif

// A folder of its own, with a non-ASCII name: the lock's path is UTF-8.
class ProgramLock : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vesk-lock-ž-");
        ASSERT_FALSE(dir.empty());
        path = (dir / PROGRAM_LOCK_NAME).u8string();
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    std::string path;
};

} // namespace

// The lock belongs to an open file, so a second open in this process
// stands for a second program.
TEST_F(ProgramLock, SecondTakerIsTurnedAwayUntilTheFirstLetsGo)
{
    int first = program_lock_take_at(path.c_str());
    ASSERT_GE(first, 0);
    EXPECT_EQ(program_lock_take_at(path.c_str()), LOCK_BUSY);
    program_lock_release(first);
    int again = program_lock_take_at(path.c_str());
    EXPECT_GE(again, 0);
    program_lock_release(again);
}

TEST_F(ProgramLock, NoPlaceForTheFile)
{
    std::string missing = (dir / "absent" / PROGRAM_LOCK_NAME).u8string();
    EXPECT_EQ(program_lock_take_at(missing.c_str()), LOCK_NO_PLACE);
    program_lock_release(LOCK_NO_PLACE); // ignored
}

// Only a device node is locked; whatever else a unit's path names, the
// caller goes on without a lock, and nothing there can hang it.
TEST_F(ProgramLock, NothingToLockWhereThePathNamesNoNode)
{
    std::string file = (dir / "file").u8string(), folder = dir.u8string();
    std::ofstream(fs::u8path(file)) << "x";
#ifndef _WIN32
    std::string fifo = (dir / "fifo").u8string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
#endif
    struct Row {
        const char *name;
        const char *path;
    };
    const Row rows[] = {
        { "no path", nullptr },
        { "hidapi's libusb path", "1-1:1.0" },
        { "the simulator's path", "vesk-sim/0/app/0" },
        { "a plain file", file.c_str() },
        { "a folder", folder.c_str() },
        { "nothing at all", path.c_str() },
#ifndef _WIN32
        { "a FIFO", fifo.c_str() },
#endif
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(bounded([&] { return unit_node_lock(row.path); }), "none");
    }
}

#ifndef _WIN32
// A link planted under the lock's name must not be followed to create or
// open another file.
TEST_F(ProgramLock, ALinkInItsPlaceIsNotFollowed)
{
    std::string target = (dir / "target").u8string();
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(program_lock_take_at(path.c_str()), LOCK_NO_PLACE);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
}

namespace {

// Where a user's lock may land: the runtime folder ($XDG_RUNTIME_DIR,
// `run`), else the private folder made in the user's cache folder
// ($XDG_CACHE_HOME, `cache`, or `home`/.cache).  $TMPDIR points at a
// folder shared by all (`tmp`), which the lock never uses.  Each row of a
// table gets folders of its own.
struct Scene {
    fs::path run, cache, home, tmp;
    std::optional<std::string> xdg;       // unset when none
    std::optional<std::string> cache_var; // $XDG_CACHE_HOME; unset when none
    fs::path untouched;                   // must not exist after the take
    std::vector<std::unique_ptr<OtherProgram>> others;

    std::string here() const { return (run / PROGRAM_LOCK_NAME).string(); }
    fs::path private_dir() const { return cache / "vesk-updater"; }
    // The names a lock folder under $TMPDIR would take, that anyone can make first.
    fs::path shared_name(int tries) const
    {
        return tmp / ("vesk-updater-" + std::to_string(geteuid()) + (tries ? "." + std::to_string(tries) : ""));
    }
};

// The system's runtime folder of `uid`, when it would pass for one: a
// lock that finds the given folder unusable goes there first.
std::string system_lock(uid_t uid)
{
    std::string dir = "/run/user/" + std::to_string(uid);
    struct stat st;
    bool usable = lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    return usable ? dir + "/" PROGRAM_LOCK_NAME : "";
}

enum class Lands {
    Here,            // in the runtime folder
    Elsewhere,       // the system's runtime folder, else the private one
    NoPlace,         // nowhere
    NoPlaceOrSystem, // nowhere, unless the system keeps a runtime folder
};

std::string expected(const Scene &s, Lands lands, uid_t uid)
{
    std::string system = system_lock(uid);
    switch (lands) {
    case Lands::Here:
        return s.here();
    case Lands::Elsewhere:
        return system.empty() ? (s.private_dir() / PROGRAM_LOCK_NAME).string() : system;
    case Lands::NoPlaceOrSystem:
        return system.empty() ? "no place" : system;
    case Lands::NoPlace:
        break;
    }
    return "no place";
}

struct Row {
    const char *name;
    std::function<void(Scene &)> plant;
    Lands lands;
};

void make_dir(const fs::path &dir, mode_t mode)
{
    ASSERT_EQ(mkdir(dir.c_str(), mode), 0);
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
}

class UserLock : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *var : { "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME", "TMPDIR" }) {
            const char *value = getenv(var);
            saved.emplace_back(var, value ? std::optional<std::string>(value) : std::nullopt);
        }
        fs::path made = make_temp_dir("vesk-lock-ž-");
        ASSERT_FALSE(made.empty());
        base = fs::canonical(made);
        // Other users pass through it to their own folders.
        ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        for (const auto &[var, value] : saved)
            value ? setenv(var.c_str(), value->c_str(), 1) : unsetenv(var.c_str());
        fs::remove_all(base);
    }

    // The runtime folder 0700, a home and its cache folder 0700 and the
    // temporary one 01777, as a system has them, with the environment
    // pointing at them.
    Scene scene(size_t row)
    {
        Scene s;
        fs::path own = base / std::to_string(row);
        make_dir(own, 0755);
        s.run = own / "run";
        s.home = own / "home";
        s.cache = own / "cache";
        s.tmp = own / "tmp";
        make_dir(s.run, 0700);
        make_dir(s.home, 0700);
        make_dir(s.cache, 0700);
        make_dir(s.tmp, 01777);
        s.xdg = s.run.string();
        s.cache_var = s.cache.string();
        point_at(s);
        return s;
    }

    static void point_at(const Scene &s)
    {
        s.xdg ? setenv("XDG_RUNTIME_DIR", s.xdg->c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
        s.cache_var ? setenv("XDG_CACHE_HOME", s.cache_var->c_str(), 1) : unsetenv("XDG_CACHE_HOME");
        setenv("HOME", s.home.c_str(), 1);
        setenv("TMPDIR", s.tmp.c_str(), 1);
    }

    // Each row plants its thing, then a program of this user takes the lock.
    void check(const std::vector<Row> &rows)
    {
        for (size_t i = 0; i < rows.size(); i++) {
            SCOPED_TRACE(rows[i].name);
            Scene s = scene(i);
            rows[i].plant(s);
            point_at(s);
            std::string got = bounded(program_lock_take);
            EXPECT_EQ(got, expected(s, rows[i].lands, geteuid()));
            struct stat st;
            if (!s.untouched.empty()) {
                EXPECT_NE(lstat(s.untouched.c_str(), &st), 0) << s.untouched << " was made";
            }
            fs::path folder = fs::path(got).parent_path();
            if (folder == s.private_dir()) {
                ASSERT_EQ(lstat(folder.c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0700u) << "the private folder is the user's alone";
            }
        }
    }

    fs::path base;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

} // namespace

// Everything one could plant in a folder gives a clear result at once.
TEST_F(UserLock, WhatIsPlantedGivesAClearResult)
{
    auto runtime_mode = [](mode_t mode) {
        return [mode](Scene &s) {
            ASSERT_EQ(chmod(s.run.c_str(), mode), 0);
            s.untouched = s.here();
        };
    };
    auto runtime_link = [](const char *tail) {
        return [tail](Scene &s) {
            fs::path link = s.run.parent_path() / "link";
            ASSERT_EQ(symlink(s.run.c_str(), link.c_str()), 0);
            s.xdg = link.string() + tail;
            s.untouched = s.here();
        };
    };
    // No runtime folder: the lock goes to the cache folder.
    auto without_runtime = [](const std::function<void(Scene &)> &then) {
        return [then](Scene &s) {
            s.xdg.reset();
            s.untouched = s.private_dir() / PROGRAM_LOCK_NAME;
            then(s);
        };
    };
    check({
        { "a free runtime folder", [](Scene &) {}, Lands::Here },
        { "a trailing slash on it", [](Scene &s) { s.xdg = s.run.string() + "/"; }, Lands::Here },
        { "a FIFO under the lock's name", [](Scene &s) { ASSERT_EQ(mkfifo(s.here().c_str(), 0600), 0); },
          Lands::NoPlace },
        { "a link under the lock's name",
          [](Scene &s) {
              s.untouched = s.run / "target";
              ASSERT_EQ(symlink(s.untouched.c_str(), s.here().c_str()), 0);
          },
          Lands::NoPlace },
        { "a folder under the lock's name", [](Scene &s) { make_dir(s.here(), 0700); }, Lands::NoPlace },
        { "a runtime folder its group can write", runtime_mode(0770), Lands::Elsewhere },
        { "a runtime folder anyone can write", runtime_mode(01777), Lands::Elsewhere },
        { "a link as the runtime folder", runtime_link(""), Lands::Elsewhere },
        { "a link with a trailing slash as the runtime folder", runtime_link("/"), Lands::Elsewhere },
        { "a file as the runtime folder",
          [](Scene &s) {
              std::ofstream(s.here()) << "";
              s.xdg = s.here();
          },
          Lands::Elsewhere },
        { "a relative runtime folder", [](Scene &s) { s.xdg = "run"; }, Lands::Elsewhere },
        { "no runtime folder", [](Scene &s) { s.xdg.reset(); }, Lands::Elsewhere },
        { "no runtime folder, nor a cache folder yet",
          [](Scene &s) {
              s.xdg.reset();
              s.cache /= "new";
              s.cache_var = s.cache.string();
          },
          Lands::Elsewhere },
        { "no runtime folder, the home folder's cache",
          [](Scene &s) {
              s.xdg.reset();
              s.cache_var.reset();
              s.cache = s.home / ".cache";
          },
          Lands::Elsewhere },
        { "no runtime folder, a relative cache folder",
          [](Scene &s) {
              s.xdg.reset();
              s.cache_var = "cache";
              s.cache = s.home / ".cache";
          },
          Lands::Elsewhere },
        { "no runtime folder, the temporary folder's names all taken",
          [](Scene &s) {
              s.xdg.reset();
              for (int tries = 0; tries < 16; tries++)
                  make_dir(s.shared_name(tries), 0777);
          },
          Lands::Elsewhere },
        { "a private folder anyone can write", without_runtime([](Scene &s) { make_dir(s.private_dir(), 0777); }),
          Lands::NoPlaceOrSystem },
        { "a link as the private folder", without_runtime([](Scene &s) {
              ASSERT_EQ(symlink(s.run.c_str(), s.private_dir().c_str()), 0);
              s.untouched = s.here();
          }),
          Lands::NoPlaceOrSystem },
        { "a cache folder anyone can write",
          without_runtime([](Scene &s) { ASSERT_EQ(chmod(s.cache.c_str(), 01777), 0); }), Lands::NoPlaceOrSystem },
        { "the shared temporary folder as the cache folder",
          without_runtime([](Scene &s) { s.cache_var = s.tmp.string(); }), Lands::NoPlaceOrSystem },
        { "a file as the cache folder", without_runtime([](Scene &s) {
              std::ofstream((s.cache.parent_path() / "file").string()) << "";
              s.cache_var = (s.cache.parent_path() / "file").string();
          }),
          Lands::NoPlaceOrSystem },
    });
}

// One user's programs take turns on the lock in the runtime folder.
TEST_F(UserLock, TheUsersProgramsTakeTurns)
{
    Scene s = scene(0);
    int first = program_lock_take();
    ASSERT_GE(first, 0);
    EXPECT_EQ(outcome(first), s.here());
    EXPECT_EQ(bounded(program_lock_take), "busy");
    program_lock_release(first);
    EXPECT_EQ(bounded(program_lock_take), s.here());
}

// Another user can plant a file, hand over a folder, or hold a lock of
// their own; none of it keeps this user out or moves this user's lock.
TEST_F(UserLock, OtherUsersCanNeitherHoldNorRedirectIt)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    check({
        { "a file of another user under the lock's name",
          [](Scene &s) {
              std::ofstream(s.here()) << "";
              ASSERT_EQ(chown(s.here().c_str(), NOBODY, NOBODY), 0);
          },
          Lands::NoPlace },
        { "a runtime folder of another user",
          [](Scene &s) {
              ASSERT_EQ(chown(s.run.c_str(), NOBODY, NOBODY), 0);
              s.untouched = s.here();
          },
          Lands::Elsewhere },
        { "another user's folders under every name the temporary folder would give",
          [](Scene &s) {
              s.xdg.reset();
              for (int tries = 0; tries < 16; tries++) {
                  make_dir(s.shared_name(tries), 0700);
                  ASSERT_EQ(chown(s.shared_name(tries).c_str(), NOBODY, NOBODY), 0);
              }
          },
          Lands::Elsewhere },
        { "a private folder of another user",
          [](Scene &s) {
              s.xdg.reset();
              make_dir(s.private_dir(), 0700);
              ASSERT_EQ(chown(s.private_dir().c_str(), NOBODY, NOBODY), 0);
              s.untouched = s.private_dir() / PROGRAM_LOCK_NAME;
          },
          Lands::NoPlaceOrSystem },
        { "another user holding the lock, pointed at this user's folders",
          [](Scene &s) {
              point_at(s);
              s.others.push_back(std::make_unique<OtherProgram>(program_lock_take, NOBODY));
              EXPECT_EQ(s.others.back()->got, "no place") << "this user's folders are not the other's";
          },
          Lands::Here },
    });
}

namespace {

// A device node of the test's own, a twin of the null device: /dev/null
// itself is shared by every program on the machine.
class UnitNode : public testing::Test {
protected:
    void SetUp() override
    {
        fs::path made = make_temp_dir("vesk-node-");
        ASSERT_FALSE(made.empty());
        dir = fs::canonical(made);
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        node = (dir / "hidraw0").string();
        if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) < 0)
            GTEST_SKIP() << "making a device node needs root";
        int fd = open(node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            GTEST_SKIP() << "this file system opens no device nodes";
        close(fd);
    }
    void TearDown() override { fs::remove_all(dir); }
    static std::function<int()> lock_of(const std::string &path)
    {
        return [path] { return unit_node_lock(path.c_str()); };
    }
    fs::path dir;
    std::string node;
};

} // namespace

TEST_F(UnitNode, AnotherProgramIsTurnedAwayUntilTheFirstLetsGo)
{
    int first = unit_node_lock(node.c_str());
    ASSERT_GE(first, 0);
    EXPECT_EQ(outcome(first), node);
    EXPECT_EQ(bounded(lock_of(node)), "busy");
    program_lock_release(first);
    EXPECT_EQ(bounded(lock_of(node)), node);
}

TEST_F(UnitNode, ALinkToTheNodeIsNotFollowed)
{
    std::string link = (dir / "link").string();
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
    EXPECT_EQ(bounded(lock_of(link)), "none");
}

// Only a user who may open the node can hold it, and such a user keeps the
// others off the unit.
TEST_F(UnitNode, AnotherUserHoldsItOnlyWhenAllowedToOpenIt)
{
    struct Row {
        const char *name;
        mode_t mode;
        bool others_open;
    };
    const Row rows[] = {
        { "a user who cannot open the node", 0600, false },
        { "a user who can open the node", 0666, true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(chmod(node.c_str(), row.mode), 0);
        OtherProgram other(lock_of(node), NOBODY);
        EXPECT_EQ(other.got, row.others_open ? node : "none");
        EXPECT_EQ(bounded(lock_of(node)), row.others_open ? "busy" : node);
        other.let_go();
        EXPECT_EQ(bounded(lock_of(node)), node);
    }
}
#endif
