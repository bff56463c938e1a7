/*
 * Passes work and signals between threads and checks that waits end for the right reason: a value,
 * a cancel, a dropped peer, a timeout or an ended loop. The long timeouts are upper bounds that a
 * working wait does not reach, while the one-millisecond ones are meant to run out. Threads are
 * joined before the results they leave behind are read.
 */
#include "utils/cancel.hpp"
#include "utils/main_thread.hpp"
#include "utils/oneshot.hpp"
#include "utils/thread_name.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>

namespace korvid::utils {
namespace {

TEST(CancelToken, ParentCancelsChildrenButNotTheOtherWay)
{
    CancelToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto sibling = parent.child();

    sibling.cancel();
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(child.is_cancelled());

    std::atomic<int> callbacks { 0 };
    grandchild.on_cancel([&] { ++callbacks; });
    // The cancel passes down two levels, and the callback has run by the time this returns, since
    // the count is read without waiting.
    parent.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_EQ(callbacks, 1);
    grandchild.on_cancel([&] { ++callbacks; }); // already cancelled: runs at once
    EXPECT_EQ(callbacks, 2);
}

TEST(CancelToken, WaitReturnsEarlyOnCancel)
{
    CancelToken token;
    // The cancel may come before or after the wait begins; both orders must end it with true.
    std::thread canceller([&] { token.cancel(); });
    EXPECT_TRUE(token.wait_for(std::chrono::minutes(5)));
    canceller.join();
    EXPECT_FALSE(CancelToken().wait_for(std::chrono::milliseconds(1)));
}

TEST(OneShot, DeliversOnceAndNoticesADroppedSender)
{
    {
        auto [sender, receiver] = OneShot<int>::make();
        std::thread producer([sender = std::move(sender)]() mutable { sender.send(42); });
        EXPECT_EQ(receiver.receive(), 42);
        producer.join();
    }
    {
        auto [sender, receiver] = OneShot<int>::make();
        // Moving the sender into a local destroys it on this thread when the body ends, with
        // nothing sent.
        std::thread dropper([sender = std::move(sender)]() mutable { auto gone = std::move(sender); });
        dropper.join();
        ReceiveStatus status;
        // No value comes back on a drop or on a timeout, so the status is what tells them apart.
        EXPECT_EQ(receiver.receive_for(std::chrono::minutes(5), &status), std::nullopt);
        EXPECT_EQ(status, ReceiveStatus::SenderDropped);
    }
    {
        auto [sender, receiver] = OneShot<int>::make();
        ReceiveStatus status;
        EXPECT_EQ(receiver.receive_for(std::chrono::milliseconds(1), &status), std::nullopt);
        // The sender is still alive in this scope, so the wait ends by time.
        EXPECT_EQ(status, ReceiveStatus::TimedOut);
        { auto gone = std::move(receiver); }
        EXPECT_FALSE(sender.send(1)); // nobody listens any more
    }
}

TEST(MainThread, WorkRunsOnTheLoopAndNeverWaitsOnItself)
{
    MainLoopThread loop;
    auto on_main = run_on_main(loop.main(), [&] {
        // A hand-over from the main thread itself runs at once instead of deadlocking.
        auto nested = run_on_main(loop.main(), [&] { return loop.main().is_main_thread(); });
        return nested.has_value() && nested.value();
    });
    ASSERT_TRUE(on_main.has_value());
    EXPECT_TRUE(on_main.value());
    EXPECT_FALSE(loop.main().is_main_thread());
}

TEST(MainThread, AnEndedLoopGivesAnErrorNotAHang)
{
    MainLoop loop;
    std::thread runner([&] { loop.run(); });
    // This may run before the loop has started; the quit must still hold, or the join would hang.
    loop.quit();
    runner.join();
    auto result = run_on_main(loop, [] { return 1; });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), kMainThreadGone);
}

TEST(ThreadName, OsNameIsShortenedButLogicalNameKept)
{
    // Linux allows 15 bytes plus the terminator for a thread name.
    EXPECT_EQ(os_thread_name("transcribe-engine"), "transcribe-engi");
    EXPECT_EQ(os_thread_name("short"), "short");
    // The last letter takes bytes 15 and 16, so the cut falls back to 14 bytes.
    EXPECT_EQ(os_thread_name("abcdefghijklmnä"), "abcdefghijklmn"); // never splits a character

    std::string logical;
    char os_name[16] {};
    auto thread = spawn_named_thread("transcription-jobs", [&] {
        logical = current_thread_name();
        pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    });
    thread.join();
    EXPECT_EQ(logical, "transcription-jobs");
    EXPECT_STREQ(os_name, "transcription-j");
}

}
}
