// A typed emit names its event by the payload's type.

#include "lib/interface/event_payloads.hpp"
#include "managers/history/history_events.hpp"
#include "support/recording_sinks.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvid::interface {
namespace {

using managers::history::HistoryUpdatePayload;

TEST(InterfaceTypedEmit, FindsTheEventNameByThePayloadType)
{
    EXPECT_EQ(event_name<HistoryUpdatePayload>(), "history-update-payload");

    korvid::testing::RecordingEvents sink;
    // Emitters on several threads read the one table.
    std::vector<std::thread> emitters;
    for (std::int64_t id = 1; id <= 4; ++id)
        emitters.emplace_back([&sink, id] { ASSERT_TRUE(emit_typed(sink, HistoryUpdatePayload { HistoryUpdatePayload::Toggled { id } })); });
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
    auto const failed = emit_typed(sink, HistoryUpdatePayload { HistoryUpdatePayload::Deleted { 9 } });
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "no web view");
}

}
}
