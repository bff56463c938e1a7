/*
 * Checks two helpers for history jobs: one turns a job's chunks into the texts worth keeping, the
 * other holds a job back while a dictation is running. The second takes its state from a callback,
 * so the tests script the busy answers and count the polls.
 */
#include "managers/history/job_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvid::managers::history {
namespace {

using ::testing::ElementsAre;

TEST(FinishJobTranscript, KeepsOnlyTextsWithContentInChunkOrder)
{
    // The fourth chunk is a no-break space, an ideographic space and a newline, all of which count
    // as blank. The zero-width space does not, so that chunk stays, with the character still in
    // it. The callback runs for all six chunks, blank ones included.
    std::vector<std::string> const chunks { "", "  ", "word", "\u00a0\u3000\n", "\u200bzero width", "second" };
    int calls = 0;
    auto texts = finish_job_transcript(chunks, [&](std::string chunk) {
        ++calls;
        return chunk;
    });
    EXPECT_EQ(calls, 6);
    EXPECT_THAT(texts, ElementsAre("word", "\u200bzero width", "second"));
}

using namespace std::chrono_literals;
constexpr auto kPoll = 1ms;

TEST(WaitWhileDictationActive, GoesOnWhenNothingKeepsTheTrayBusy)
{
    utils::CancelToken token;
    EXPECT_TRUE(wait_while_dictation_active(token, [] { return std::nullopt; }, kPoll));
    EXPECT_TRUE(wait_while_dictation_active(token, [] { return false; }, kPoll));

    // The callback says busy at counts 1 and 2 and free at 3, so exactly three polls show that the
    // wait ends at the first free answer.
    int polls = 0;
    EXPECT_TRUE(wait_while_dictation_active(token, [&] { return ++polls < 3; }, kPoll));
    EXPECT_EQ(polls, 3);
}

TEST(WaitWhileDictationActive, ReportsACancellationBeforeOrWhileWaiting)
{
    utils::CancelToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(wait_while_dictation_active(cancelled, [] { return false; }, kPoll));

    utils::CancelToken token;
    std::atomic<int> polls { 0 };
    std::thread canceller([&] {
        // Cancelling only after the second poll makes sure the wait is already under way, unlike
        // the case above, where the token is cancelled beforehand.
        while (polls.load() < 2)
            std::this_thread::yield();
        token.cancel();
    });
    // A dictation that never ends: only the cancellation can end the wait.
    EXPECT_FALSE(wait_while_dictation_active(token, [&] { ++polls; return true; }, kPoll));
    // The thread uses token and polls by reference, and destroying a joinable std::thread ends the
    // process.
    canceller.join();
}

}
}
