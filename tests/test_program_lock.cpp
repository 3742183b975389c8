#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "program_lock.h"

namespace {

class ProgramLock : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vesk-lock-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/" PROGRAM_LOCK_NAME;
    }
    void TearDown() override
    {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

} // namespace

// flock() locks belong to an open file, so a second open in this process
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

// The lock folder is writable by everyone: a link planted under the lock's
// name must not be followed to create or open another file.
TEST_F(ProgramLock, ALinkInItsPlaceIsNotFollowed)
{
    std::string target = dir + "/target";
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(program_lock_take_at(path.c_str()), LOCK_NO_PLACE);
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "the link's target was created";
}

TEST_F(ProgramLock, NoPlaceForTheFile)
{
    std::string missing = dir + "/absent/" PROGRAM_LOCK_NAME;
    EXPECT_EQ(program_lock_take_at(missing.c_str()), LOCK_NO_PLACE);
    program_lock_release(LOCK_NO_PLACE); // ignored
}
