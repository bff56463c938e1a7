/*
 * Tests the app's clipboard against a real display, where a TargetWindow plays the other program
 * that owns the content. The usual path is that the owner offers its targets, the app captures or
 * reads them, writes text of its own and so takes ownership, and a restore puts the captured
 * targets back. Results are read back through the fixture's display helpers, so what is compared
 * is what another program would receive. Ownership changes reach the other side as events, which
 * is why some checks poll with eventually() instead of looking once.
 */
#include "clipboard/clipboard.hpp"
#include "korvid/clipboard_snapshot/clipboard_snapshot.hpp"
#include "paste_fixture.hpp"

#include <random>

namespace korvid::testing {
namespace {

using ClipboardTest = TextOutputTest;

// The seed is fixed, so the same size gives the same bytes on each call. The round-trip test
// relies on this: it calls user_content() once to fill the clipboard and again to get the expected
// value.
Bytes random_bytes(std::size_t size)
{
    std::mt19937 generator(7);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = static_cast<unsigned char>(generator());
    return bytes;
}

// What a user might have copied: text in several forms, markup and a large image.
Targets user_content()
{
    // The image has 3 * 1048576 + 17 = 3145745 bytes. That is an odd number, so with any even
    // piece size the last piece is a partial one.
    return {
        { "UTF8_STRING", bytes_of("Grüße vom Nutzer") },
        { "text/plain;charset=utf-8", bytes_of("Grüße vom Nutzer") },
        { "text/html", bytes_of("<b>Grüße</b> vom Nutzer") },
        { "image/png", random_bytes(3 * 1024 * 1024 + 17) },
    };
}

// Works on its own copy, so the caller can still check the markers afterwards. Erasing a marker
// that is not there does nothing.
Targets without_markers(Targets targets)
{
    for (char const* marker : { "ExcludeClipboardContentFromMonitorProcessing", "CanIncludeInClipboardHistory",
             "CanUploadToCloudClipboard", "x-kde-passwordManagerHint" })
        targets.erase(marker);
    return targets;
}

void expect_markers(Targets const& targets)
{
    // The values are four bytes each, lowest byte first: 1 is stored as 1, 0, 0, 0.
    Bytes const one { 1, 0, 0, 0 }, zero { 0, 0, 0, 0 };
    EXPECT_EQ(targets.at("ExcludeClipboardContentFromMonitorProcessing"), one);
    EXPECT_EQ(targets.at("CanIncludeInClipboardHistory"), zero);
    EXPECT_EQ(targets.at("CanUploadToCloudClipboard"), zero);
    EXPECT_EQ(text_of(targets.at("x-kde-passwordManagerHint")), "secret");
}

TEST_F(ClipboardTest, SnapshotAndRestoreGiveBackEveryTargetByteForByte)
{
    TargetWindow owner(display(), {});
    owner.own_clipboard(user_content());
    ASSERT_TRUE(owner.owns_clipboard());

    auto snapshot = clipboard_snapshot::capture(app);
    // Has to be an ASSERT, because the snapshot is dereferenced below.
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->formats.size(), 4u);

    ASSERT_TRUE(app.clipboard->write_text("transient"));
    // The old owner learns of its loss through an event, so its state may lag behind the finished
    // write.
    EXPECT_TRUE(eventually([&] { return !owner.owns_clipboard(); }));
    EXPECT_EQ(text_of(*read_clipboard_target(display(), "UTF8_STRING")), "transient");

    clipboard_snapshot::restore(app, std::move(*snapshot));
    auto restored = read_clipboard(display());
    EXPECT_EQ(without_markers(restored), user_content()); // the image travels in pieces both ways
    expect_markers(restored);
}

TEST_F(ClipboardTest, EmptyClipboardRestoresToEmptyAndUnmarked)
{
    auto snapshot = clipboard_snapshot::capture(app);
    ASSERT_TRUE(snapshot);
    // An empty clipboard still yields a snapshot, one without formats. A missing snapshot means
    // that the capture failed, as in the hung owner test.
    EXPECT_TRUE(snapshot->empty());
    ASSERT_TRUE(app.clipboard->write_text("transient"));
    clipboard_snapshot::restore(app, std::move(*snapshot));
    EXPECT_TRUE(read_clipboard(display()).empty());
}

TEST_F(ClipboardTest, OversizedTargetsAreLeftOut)
{
    TargetWindow owner(display(), {});
    owner.own_clipboard({ { "UTF8_STRING", bytes_of("small") }, { "image/png", random_bytes(8192) } });
    // "small" has 5 bytes and fits within 4096, the image with its 8192 does not. Leaving out one
    // target must not fail the whole read.
    auto formats = app.clipboard->read_all({ .max_bytes = 4096 });
    ASSERT_TRUE(formats);
    ASSERT_EQ(formats->size(), 1u);
    EXPECT_EQ((*formats)[0].target, "UTF8_STRING");
}

TEST_F(ClipboardTest, HungOwnerMeansNoSnapshotNotAHang)
{
    LogCapture logs;
    TargetWindow::Options options;
    // The window owns the clipboard but does not answer requests for it, so a reader has to give
    // up by itself.
    options.answers_clipboard = false;
    TargetWindow owner(display(), options);
    owner.own_clipboard({ { "UTF8_STRING", bytes_of("never served") } });
    auto const start = std::chrono::steady_clock::now();
    EXPECT_FALSE(clipboard_snapshot::capture(app));
    EXPECT_FALSE(app.clipboard->read_text());
    // The bound covers both failed reads together, the capture and read_text().
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(logs.count("Korvid: Zwischenablage nicht zu öffnen, keine Sicherung"), 1);
}

TEST_F(ClipboardTest, SequenceNumberCountsEveryOwnerChange)
{
    auto const start = app.clipboard->sequence_number();
    ASSERT_TRUE(app.clipboard->write_text("ours"));
    auto const after_ours = app.clipboard->sequence_number();
    EXPECT_NE(after_ours, start); // counted before the write returned

    TargetWindow owner(display(), {});
    owner.own_clipboard({ { "UTF8_STRING", bytes_of("theirs") } });
    // This change comes from another client, so the counter moves once the app has noticed it. The
    // test compares for inequality and does not rely on a step size.
    EXPECT_TRUE(eventually([&] { return app.clipboard->sequence_number() != after_ours; }));
    auto text = app.clipboard->read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "theirs");
}

TEST_F(ClipboardTest, PlainTextWriteCarriesNoMarkers)
{
    ASSERT_TRUE(clipboard::write_text_via_plugin(app, "plain"));
    auto targets = read_clipboard(display());
    EXPECT_EQ(text_of(targets.at("UTF8_STRING")), "plain");
    // Looks for the key itself, since a marker present with an empty value would also be wrong
    // here.
    EXPECT_EQ(targets.count("x-kde-passwordManagerHint"), 0u);
    EXPECT_EQ(targets.count("ExcludeClipboardContentFromMonitorProcessing"), 0u);
}

TEST_F(ClipboardTest, OwnContentIsReadWithoutAskingTheServer)
{
    ASSERT_TRUE(app.clipboard->write_text("ours"));
    // The main thread may hold the clipboard while it waits on a read of it: answered from memory.
    auto text = utils::run_on_main(*app.main_thread, [&] { return app.clipboard->read_text(); });
    // Two layers are unwrapped: the outer result belongs to run_on_main, the inner one to
    // read_text(). Hence the double dereference below.
    ASSERT_TRUE(text);
    ASSERT_TRUE(*text);
    EXPECT_EQ(**text, "ours");
}

}
}
