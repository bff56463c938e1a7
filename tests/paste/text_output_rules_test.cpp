// The rules of the text output that need no display: what direct typing types, and when a
// window counts as elevated.

#include "clipboard/input.hpp"
#include "clipboard/paste.hpp"

#include <gtest/gtest.h>

namespace korvid::testing {
namespace {

using platform::focus::ForegroundIntegrity;
using Kind = ForegroundIntegrity::Kind;

// Runs each input through both modes, terminal and elsewhere, and compares code points rather than
// bytes.
TEST(TypeableText, LineBreaksStayInTerminalsAsAnywhereAndControlsAreDropped)
{
    struct Case {
        std::string_view input;
        std::u32string elsewhere;
        std::u32string in_terminal;
    };
    // The CR of a CRLF pair goes and the LF stays. In the fifth row the bytes C2 85 decode to the
    // control U+0085, which is dropped, while the letters "c1" and "x" stay.
    Case const cases[] = {
        { "a\nb", U"a\nb", U"a\nb" },
        { "a\tb", U"a\tb", U"a\tb" },
        { "line\r\nnext", U"line\nnext", U"line\nnext" },
        { "bell\x07 esc\x1b del\x7f", U"bell esc del", U"bell esc del" },
        { "c1\xc2\x85x", U"c1x", U"c1x" },
        { "", U"", U"" },
        { "ä ß 😀", U"ä ß 😀", U"ä ß 😀" },
    };
    for (auto const& c : cases) {
        for (bool terminal : { false, true }) {
            auto typeable = clipboard::input::typeable_text(c.input, terminal);
            ASSERT_TRUE(typeable) << c.input;
            EXPECT_EQ(*typeable, terminal ? c.in_terminal : c.elsewhere) << c.input << " terminal " << terminal;
        }
    }
    // The explicit length of 4 keeps the NUL inside the view; without it the text would end at
    // "ab". A NUL fails the whole call instead of being dropped like other controls.
    auto nul = clipboard::input::typeable_text(std::string_view("ab\0c", 4), false);
    ASSERT_FALSE(nul);
    EXPECT_TRUE(nul.error().message().starts_with("Failed to send text directly: "));
}

TEST(Elevation, ForegroundAboveOurOwnLevel)
{
    struct Case {
        ForegroundIntegrity foreground;
        std::optional<std::uint32_t> own;
        bool elevated;
    };
    // A level must be strictly above our own: 0x3000 over 0x2000 counts, equal does not. With our
    // own level unknown a known level does not count, yet Denied counts even then.
    Case const cases[] = {
        { { Kind::Level, 0x3000 }, 0x2000, true },
        { { Kind::Level, 0x2000 }, 0x2000, false },
        { { Kind::Level, 0x1000 }, 0x2000, false },
        { { Kind::Level, 0x4000 }, std::nullopt, false },
        { { Kind::Denied, 0 }, 0x2000, true },
        { { Kind::Denied, 0 }, std::nullopt, true },
        { { Kind::Unknown, 0 }, 0x1000, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(clipboard::is_elevated(c.foreground, c.own), c.elevated)
            << int(c.foreground.kind) << " " << c.foreground.level << " " << c.own.value_or(0);
    EXPECT_EQ(platform::focus::linux_integrity_probe()->foreground().kind, Kind::Unknown);
}

}
}
