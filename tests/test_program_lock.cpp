#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "program_lock.h"
#include "temp_dir.h"

namespace {

// A folder of its own, with a non-ASCII name: the lock's path is UTF-8.
class ProgramLock : public testing::Test {
protected:
    void SetUp() override
    {
        dir = make_temp_dir("vesk-lock-ž-");
        ASSERT_FALSE(dir.empty());
        path = (dir / PROGRAM_LOCK_NAME).u8string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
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

#ifndef _WIN32
// The lock folder is shared by all users on Linux.

TEST_F(ProgramLock, AFileAnotherUserMadeReadOnlyStillLocks)
{
    int made = program_lock_take_at(path.c_str());
    ASSERT_GE(made, 0);
    program_lock_release(made);
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    int fd = program_lock_take_at(path.c_str());
    EXPECT_GE(fd, 0);
    program_lock_release(fd);
}

// It is writable by everyone: a link planted under the lock's name must not
// be followed to create or open another file.
TEST_F(ProgramLock, ALinkInItsPlaceIsNotFollowed)
{
    std::string target = (dir / "target").u8string();
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(program_lock_take_at(path.c_str()), LOCK_NO_PLACE);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
}
#endif
