// The lock guard releases exactly what it took, once.
#include <fanout2/pal_semaphore.h>
#include <gtest/gtest.h>

#include <utility>

#include "depot/depot_lock.hpp"
#include "depot_disk.hpp"

namespace {

using fanout2::depot::LockGuard;
using namespace fanout2_test;

class LockGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file("depot.lk", "");
        ASSERT_EQ(PalInitSem(&sem_, "depot.lk").code, PAL_SUCCESS);
    }
    void TearDown() override { (void)PalCloseSem(&sem_); }
    int value() const { return DepotWorkDir::semaphore_value("depot.lk"); }
    // The guard over a wait made here (the library's own takes bound their
    // waits and log them).
    LockGuard take(const char* owner = nullptr) { return LockGuard::adopt(&sem_, PalWaitSem(&sem_), owner); }

    DepotWorkDir work_;
    PalSemaphore* sem_ = nullptr;
};

TEST_F(LockGuardTest, ReleasesOnceWhetherExplicitlyMovedOrDestroyed) {
    {
        auto guard = take();
        EXPECT_TRUE(guard.held());
        EXPECT_EQ(value(), 0);
        auto moved = std::move(guard);
        EXPECT_FALSE(guard.held());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
        EXPECT_TRUE(moved.held());
        EXPECT_EQ(moved.release().code, PAL_SUCCESS);
        EXPECT_EQ(value(), 1);
        EXPECT_EQ(moved.release().code, PAL_SUCCESS);
        EXPECT_EQ(value(), 1) << "a second release posts nothing";
    }
    EXPECT_EQ(value(), 1) << "destroyed guards post nothing more";
    {
        auto guard = take();
        EXPECT_EQ(value(), 0);
    }
    EXPECT_EQ(value(), 1) << "a guard still holding releases when it ends";
}

// A wait that fails leaves a guard that releases nothing; a release that
// fails is logged with the caller's text.
TEST_F(LockGuardTest, FailedWaitReleasesNothingAndFailedReleaseIsLogged) {
    auto held = take("Op");
    ASSERT_TRUE(held.held());
    ASSERT_EQ(::semctl(sem_->semId, 0, IPC_RMID), 0);

    auto failed = take("Op");
    EXPECT_FALSE(failed.held());
    EXPECT_TRUE(failed.timed_out());
    EXPECT_EQ(failed.wait_result().code, PAL_WAIT_TIMEOUT);
    LogCapture log;
    EXPECT_EQ(failed.release().code, PAL_SUCCESS);
    EXPECT_TRUE(log.lines().empty());

    EXPECT_EQ(held.release().code, PAL_WAIT_TIMEOUT);
    EXPECT_EQ(log.lines(), (Lines{{1, "Op error -2 releasing lock"}}));
    EXPECT_FALSE(held.held());
}

}  // namespace
