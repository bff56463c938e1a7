// The notice store through its own events: one slot per source, newest first, "notices-changed"
// in the order of the changes, the tray asked after each change and the overlay only for
// dictation notices.

#include "notices/notice_store.hpp"
#include "support/log_capture.hpp"
#include "support/recording_sinks.hpp"
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvid::notices {
namespace {

// Builds a notice whose level is Error unless a test says otherwise. The arguments put the source
// before the detail and level, while the struct is filled as code, level, source, detail, so the
// braces in the body must keep the struct's order.
Notice notice(NoticeCode code, NoticeSource source, std::optional<std::string> detail = std::nullopt,
    NoticeLevel level = NoticeLevel::Error)
{
    return { code, level, source, std::move(detail) };
}

// Stands in for the real overlay by keeping a copy of what it is given, in order. It has no lock,
// so the test with several threads raises through raise_notice_without_overlay.
struct Overlay final : NoticeOverlay {
    void present_notice(Notice const& notice) override { presented.push_back(notice); }
    void dismiss_notice() override { ++dismissed; }
    std::vector<Notice> presented;
    int dismissed { 0 };
};

class NoticeStoreTest : public ::testing::Test {
protected:
    // The hooks are attached in the body, after the members are built, so the counter that the
    // tray callback captures through this already exists.
    NoticeStoreTest()
    {
        m_store.attach_overlay(m_overlay);
        m_store.attach_tray_sync([this] { ++m_tray_syncs; });
    }

    // Dumps the events to text, so a comparison covers the order of the keys as well as their
    // values.
    std::vector<std::string> payloads() const
    {
        std::vector<std::string> out;
        for (auto const& payload : m_events->events("notices-changed"))
            out.push_back(json::dump(payload));
        return out;
    }

    // Must stay declared above m_store: members are built in declaration order and the store takes
    // this pointer in its initialiser.
    std::shared_ptr<testing::RecordingEvents> m_events = std::make_shared<testing::RecordingEvents>();
    std::shared_ptr<Overlay> m_overlay = std::make_shared<Overlay>();
    NoticeStore m_store { m_events };
    // Atomic because the concurrent test raises from three threads, which may reach the tray
    // callback at the same time.
    std::atomic<int> m_tray_syncs { 0 };
};

TEST_F(NoticeStoreTest, RaisingReplacesTheSlotOfItsSourceAndPublishesEveryChangeInOrder)
{
    EXPECT_TRUE(m_store.active().empty());
    m_store.raise_notice(notice(NoticeCode::PasteFailed, NoticeSource::Dictation));
    m_store.raise_notice(notice(NoticeCode::FileTranscriptionFailed, NoticeSource::File, "disk full"));
    // Shares its source with the first notice, so it has to push PasteFailed out and move to the
    // front. The list goes from PasteFailed, to FileTranscriptionFailed and PasteFailed, to
    // MicrophoneSilent and FileTranscriptionFailed.
    m_store.raise_notice(notice(NoticeCode::MicrophoneSilent, NoticeSource::Dictation));

    EXPECT_EQ(m_store.active(), (std::vector<Notice> { notice(NoticeCode::MicrophoneSilent, NoticeSource::Dictation),
                                    notice(NoticeCode::FileTranscriptionFailed, NoticeSource::File, "disk full") }));
    // Three events, one per raise; neighbouring literals without a comma between them join into
    // one string. An event carries the whole list after its change, plus the notice that caused
    // it.
    EXPECT_EQ(payloads(), (std::vector<std::string> {
        R"({"notices":[{"code":"PasteFailed","level":"error","source":"dictation","detail":null}],)"
        R"("raised":{"code":"PasteFailed","level":"error","source":"dictation","detail":null}})",
        R"({"notices":[{"code":"FileTranscriptionFailed","level":"error","source":"file","detail":"disk full"},)"
        R"({"code":"PasteFailed","level":"error","source":"dictation","detail":null}],)"
        R"("raised":{"code":"FileTranscriptionFailed","level":"error","source":"file","detail":"disk full"}})",
        R"({"notices":[{"code":"MicrophoneSilent","level":"error","source":"dictation","detail":null},)"
        R"({"code":"FileTranscriptionFailed","level":"error","source":"file","detail":"disk full"}],)"
        R"("raised":{"code":"MicrophoneSilent","level":"error","source":"dictation","detail":null}})",
    }));
    EXPECT_EQ(m_tray_syncs, 3);
    // Only dictation notices reach the overlay; a file or model notice never touches it.
    m_store.raise_notice(notice(NoticeCode::ModelLoadFailed, NoticeSource::Model, "Base: no file"));
    // Stops the test on a wrong count, since the next two lines index into the vector.
    ASSERT_EQ(m_overlay->presented.size(), 2u);
    EXPECT_EQ(m_overlay->presented[0].code, NoticeCode::PasteFailed);
    EXPECT_EQ(m_overlay->presented[1].code, NoticeCode::MicrophoneSilent);
    // A raise without the overlay leaves it alone but still publishes.
    m_store.raise_notice_without_overlay(notice(NoticeCode::NoMicrophone, NoticeSource::Dictation, "no device"));
    EXPECT_EQ(m_overlay->presented.size(), 2u);
    EXPECT_EQ(m_store.active().front(), notice(NoticeCode::NoMicrophone, NoticeSource::Dictation, "no device"));
    // Still three after five raises: NoMicrophone took the dictation slot from MicrophoneSilent,
    // beside the file and model notices.
    EXPECT_EQ(m_store.active().size(), 3u);
    // Three raises, then the model notice and the one without the overlay: the tray is asked for
    // all five.
    EXPECT_EQ(m_tray_syncs, 5);
}

TEST_F(NoticeStoreTest, AClearRemovesOnlyAMatchingCodeAndIsSilentWhenNothingMatched)
{
    m_store.raise_notice(notice(NoticeCode::MicrophoneSilent, NoticeSource::Dictation));
    m_store.raise_notice(notice(NoticeCode::ModelLoadFailed, NoticeSource::Model));
    auto const events_before = m_events->count("notices-changed");
    int const syncs_before = m_tray_syncs;

    // The dismiss of a notice the slot no longer holds.
    m_store.clear(NoticeSource::Dictation, NoticeCodeFilter::only(NoticeCode::PasteFailed));
    // The filter accepts any code, but the file slot is empty, so this clear must be as silent as
    // the one before it.
    m_store.clear(NoticeSource::File, NoticeCodeFilter::any());
    EXPECT_EQ(m_events->count("notices-changed"), events_before);
    EXPECT_EQ(m_tray_syncs, syncs_before);
    EXPECT_EQ(m_store.active().size(), 2u);

    m_store.clear(NoticeSource::Dictation, NoticeCodeFilter::any());
    EXPECT_EQ(m_store.active(), std::vector<Notice> { notice(NoticeCode::ModelLoadFailed, NoticeSource::Model) });
    // A clear publishes the remaining list with a null raised field, which tells it apart from a
    // raise.
    EXPECT_EQ(payloads().back(), R"({"notices":[{"code":"ModelLoadFailed","level":"error","source":"model","detail":null}],"raised":null})");
    m_store.clear(NoticeSource::Model, NoticeCodeFilter::only(NoticeCode::ModelLoadFailed));
    EXPECT_TRUE(m_store.active().empty());
    EXPECT_EQ(payloads().back(), R"({"notices":[],"raised":null})");
    // Four clears were made, but just the two that removed something count.
    EXPECT_EQ(m_tray_syncs, syncs_before + 2);
}

TEST_F(NoticeStoreTest, AFailedEmitIsLoggedAndTheStoreAndTrayGoOn)
{
    // The capture has to exist before the raise, or the warning would be written before anything
    // listens.
    testing::LogCapture logs({ .target = kNoticesLogTarget });
    m_events->fail_with("no web view");
    m_store.raise_notice(notice(NoticeCode::PasteFailed, NoticeSource::Dictation));
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to emit notices-changed: no web view", kNoticesLogTarget));
    EXPECT_EQ(m_store.active().size(), 1u);
    EXPECT_EQ(m_tray_syncs, 1);
    EXPECT_EQ(m_overlay->presented.size(), 1u);
}

TEST_F(NoticeStoreTest, EveryEventListsExactlyTheStoreAtItsChangeUnderConcurrentRaises)
{
    // Each event's list must be the store after its own change: its raised notice first.
    std::vector<std::thread> threads;
    // Three threads with a source of their own raise 50 notices apiece. The code runs from 0 to
    // 12, and the detail holds i, so notices of one thread stay distinguishable. Every seventh
    // round, from i = 0 to i = 49, also clears the thread's slot, eight times in all.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([this, t] {
            auto const source = NoticeSource(t);
            for (int i = 0; i < 50; ++i) {
                m_store.raise_notice_without_overlay(notice(NoticeCode(i % 13), source, std::to_string(i)));
                if (i % 7 == 0)
                    m_store.clear(source, NoticeCodeFilter::any());
            }
        });
    }
    // The events are read after all threads have ended, so the list is complete and no longer
    // growing.
    for (auto& thread : threads)
        thread.join();
    for (auto const& payload : m_events->events("notices-changed")) {
        ASSERT_LE(payload["notices"].size(), 3u);
        // Events from a clear have no raised notice to compare. For a raise, a list taken after
        // another thread's change could have a different notice in front, which this comparison
        // would catch.
        if (!payload["raised"].is_null()) {
            EXPECT_EQ(payload["notices"][0], payload["raised"]);
        }
    }
}

TEST_F(NoticeStoreTest, TheOverlayDismissGoesToTheOverlayAndKeepsTheNotice)
{
    m_store.raise_notice(notice(NoticeCode::PasteFailed, NoticeSource::Dictation));
    m_store.dismiss_overlay_notice();
    EXPECT_EQ(m_overlay->dismissed, 1);
    EXPECT_EQ(m_store.active().size(), 1u);
    // Before the overlay and the tray exist, raising still stores and publishes.
    NoticeStore bare { m_events };
    // Nothing is attached to this store, so both the raise and the dismissal have to cope with a
    // missing overlay and tray callback. It shares m_events but starts with an empty list.
    bare.raise_notice(notice(NoticeCode::PasteFailed, NoticeSource::Dictation));
    bare.dismiss_overlay_notice();
    EXPECT_EQ(bare.active().size(), 1u);
}

}
}
