// The record of the program's own XTest keys: which key events read back from the server are
// ours, when a person's XTest keys come between them and when the server dropped some of ours.

#include "vesko-keys/x11/own_keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using vesko::keys::OwnXTestKeys;

namespace {

struct Event {
    unsigned keycode;
    bool pressed;
};

constexpr Event down(unsigned keycode) { return { keycode, true }; }
constexpr Event up(unsigned keycode) { return { keycode, false }; }

constexpr unsigned kCtrl = 37, kSpace = 65, kV = 55, kFence = 255;

}

TEST(OwnXTestKeys, ClaimsExactlyTheEventsItNoted)
{
    struct Case {
        std::string name;
        std::vector<Event> sent;  // noted and sent by the program, in order
        std::vector<Event> read;  // read back from the server, in order
        std::vector<bool> ours;   // for each read event
    };
    Case const cases[] = {
        { "our chord comes back whole", { down(kCtrl), down(kV), up(kV), up(kCtrl) },
            { down(kCtrl), down(kV), up(kV), up(kCtrl) }, { true, true, true, true } },
        { "a person's tap after our keys is theirs", { down(kSpace), up(kSpace) },
            { down(kSpace), up(kSpace), down(kCtrl), down(kSpace), up(kSpace), up(kCtrl) },
            { true, true, false, false, false, false } },
        { "a person's key between ours is theirs", { down(kV), up(kV) },
            { down(kV), down(kCtrl), up(kV), up(kCtrl) }, { true, false, true, false } },
        { "a press the server dropped is skipped", { down(kCtrl), down(kV), up(kV), up(kCtrl) },
            { down(kV), up(kV), up(kCtrl) }, { true, true, true } },
        { "a release is never skipped: the later press is someone else's", { down(kSpace), up(kSpace), down(kSpace) },
            { down(kSpace), down(kSpace) }, { true, false } },
        { "nothing noted, nothing ours", {}, { down(kSpace), up(kSpace) }, { false, false } },
    };
    for (auto const& c : cases) {
        OwnXTestKeys keys;
        auto const source = keys.new_source();
        for (auto event : c.sent)
            keys.sending(source, event.keycode, event.pressed);
        std::vector<bool> ours;
        for (auto event : c.read)
            ours.push_back(keys.claim(event.keycode, event.pressed));
        EXPECT_EQ(ours, c.ours) << c.name;
    }
}

// A press the server dropped would stand for a person's same press later; the fence that follows
// the output ends it.
TEST(OwnXTestKeys, TheFenceEndsWhatADroppedPressLeft)
{
    OwnXTestKeys keys;
    auto const source = keys.new_source();
    keys.sending(source, kCtrl, true); // dropped: Ctrl was down on the device already
    keys.sending(source, kV, true);
    keys.sending(source, kV, false);
    keys.fencing(source, kFence);
    EXPECT_TRUE(keys.claim(kV, true));
    EXPECT_TRUE(keys.claim(kV, false));
    EXPECT_TRUE(keys.claim(kFence, false));
    EXPECT_FALSE(keys.claim(kCtrl, true)) << "the person's Ctrl was taken for the dropped one";
}

// Two connections of the program send at once: each comes back in its own order, in any
// interleaving.
TEST(OwnXTestKeys, SourcesAreMatchedEachInItsOwnOrder)
{
    OwnXTestKeys keys;
    auto const first = keys.new_source();
    auto const second = keys.new_source();
    keys.sending(first, kV, true);
    keys.sending(first, kV, false);
    keys.sending(second, kSpace, true);
    keys.sending(second, kSpace, false);
    EXPECT_TRUE(keys.claim(kSpace, true));
    EXPECT_TRUE(keys.claim(kV, true));
    EXPECT_TRUE(keys.claim(kSpace, false));
    EXPECT_TRUE(keys.claim(kV, false));
    EXPECT_FALSE(keys.claim(kV, false));
}
