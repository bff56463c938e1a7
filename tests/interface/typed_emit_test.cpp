// A typed send names its event by the event it is given, and hands the emitter's failure back.

#include "events/send.hpp"
#include "lib/interface/description.hpp"
#include "managers/history/history_events.hpp"
#include "support/recording_sinks.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvid::interface {
namespace {

using managers::history::HistoryUpdatePayload;

TEST(InterfaceTypedEmit, SendsUnderTheNameTheEventTableGivesThePayloadType)
{
    // The name the emitters use is the one the description gives the payload's type.
    auto const& table = interface_description().events;
    auto const id = std::find_if(table.entries().begin(), table.entries().end(),
        [](EventEntry const& entry) { return entry.payload.id().name == "HistoryUpdatePayload"; });
    ASSERT_NE(id, table.entries().end());
    EXPECT_EQ(id->name, ::korvid::events::HistoryUpdate::name);

    korvid::testing::RecordingEvents sink;
    // Emitters on several threads.
    std::vector<std::thread> emitters;
    for (std::int64_t entry = 1; entry <= 4; ++entry)
        emitters.emplace_back([&sink, entry] {
            ASSERT_TRUE(managers::history::emit_history_update(sink, HistoryUpdatePayload { HistoryUpdatePayload::Toggled { entry } }));
        });
    for (auto& emitter : emitters)
        emitter.join();
    auto const payloads = sink.events("history-update-payload");
    ASSERT_EQ(payloads.size(), 4u);
    EXPECT_EQ(sink.events().size(), 4u);
    for (auto const& payload : payloads) {
        EXPECT_EQ(payload["action"], "toggled");
        EXPECT_TRUE(payload["id"].is_number_integer());
    }

    sink.fail_with("no web view");
    auto const failed = managers::history::emit_history_update(sink, HistoryUpdatePayload { HistoryUpdatePayload::Deleted { 9 } });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "no web view");
}

}
}
