// The direct download through a loopback server: fresh, resumed and refused transfers, the
// checks on lengths and ranges, stalls and cancellation, progress and verification events.

#include "managers/model/download/direct_download.hpp"
#include "events/event_names.hpp"
#include "managers/model/download/speed_tracker.hpp"
#include "managers/model/download/verification.hpp"
#include "utils/json.hpp"

#include "models/download_fixture.hpp"
#include "models/download_test_server.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvid::managers::model::download {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using korvid::testing::DownloadTestServer;
using korvid::testing::ServedFile;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(SpeedTracker, RatesOverTheWindow)
{
    auto const t0 = Clock::time_point {} + std::chrono::hours(1);
    // Turns fractional seconds into the clock's whole ticks, which C++ does not do without a cast.
    // With made-up times the test needs no sleeping and gives the same rates on each run.
    auto at = [&](double seconds) { return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)); };

    // The baseline of 100 is what was there before the transfer. The first sample that counts is
    // 200 at 0.5 s. At 1.0 s only half a second has passed since then, so there is no rate yet; at
    // 1.7 s it is (800 - 200) / (1.7 - 0.5) = 500 bytes per second.
    SpeedTracker baseline_only(100);
    EXPECT_EQ(baseline_only.sample(100, at(0)), std::nullopt) << "nothing since the baseline";
    EXPECT_EQ(baseline_only.sample(200, at(0.5)), std::nullopt) << "the first sample is recorded";
    EXPECT_EQ(baseline_only.sample(300, at(1.0)), std::nullopt) << "under one whole second since the front";
    EXPECT_DOUBLE_EQ(*baseline_only.sample(800, at(1.7)), 600 / 1.2);

    SpeedTracker steady(0);
    std::optional<double> rate;
    for (int second = 1; second <= 10; ++second)
        rate = steady.sample(1000u * second, at(second));
    EXPECT_DOUBLE_EQ(*rate, 1000.0) << "the window keeps about five seconds";

    // Reaches 3000 bytes at second 3 and then stands still. As the older samples leave the window
    // the rate sinks, and by second 10 only samples of 3000 are left, which gives 0.
    SpeedTracker stalled(0);
    for (int second = 1; second <= 3; ++second)
        stalled.sample(1000u * second, at(second));
    std::vector<double> rates;
    for (int second = 4; second <= 10; ++second)
        rates.push_back(*stalled.sample(3000, at(second)));
    // Ascending when read from the back means never rising when read from the front; equal
    // neighbours are allowed.
    EXPECT_TRUE(std::is_sorted(rates.rbegin(), rates.rend())) << "falls while nothing arrives";
    EXPECT_DOUBLE_EQ(rates.back(), 0.0);

    // 400 bytes fewer after two seconds would be -200 per second, which is raised to 0.
    SpeedTracker shrinking(0);
    shrinking.sample(500, at(0));
    EXPECT_DOUBLE_EQ(*shrinking.sample(100, at(2)), 0.0) << "never negative";
}

TEST(DownloadProgress, ComposesAgainstTheTarget)
{
    struct Case {
        char const* label;
        std::optional<std::uint64_t> total_override;
        std::uint64_t bytes_before, downloaded, total;
        std::uint64_t out_downloaded, out_total;
        double percentage;
    };
    // The bytes before are added to what arrived. The total is the override if there is one,
    // otherwise the bytes before plus the file's own size, and is never less than what arrived.
    // "After the detector" gives 1000 + 500 = 1500 of 3000, or 50 percent. An override of 100 with
    // 400 arrived is raised to 400, so the percentage stays within 100. With nothing known and
    // nothing arrived it is 0 and not a division by zero.
    Case const cases[] = {
        { "plain", std::nullopt, 0, 250, 1000, 250, 1000, 25.0 },
        { "unknown size, nothing yet", std::nullopt, 0, 0, 0, 0, 0, 0.0 },
        { "unknown size, a byte", std::nullopt, 0, 1, 0, 1, 1, 100.0 },
        { "after the detector", 3000, 1000, 500, 2000, 1500, 3000, 50.0 },
        { "override smaller than what arrives", 100, 0, 400, 0, 400, 400, 100.0 },
        { "bytes before, own total", std::nullopt, 1000, 0, 1000, 1000, 2000, 50.0 },
    };
    for (auto const& c : cases) {
        DownloadTarget target;
        target.model_id = "m";
        target.total_override = c.total_override;
        target.bytes_before = c.bytes_before;
        auto const progress = compose_download_progress(target, c.downloaded, c.total, std::nullopt);
        EXPECT_EQ(progress.downloaded, c.out_downloaded) << c.label;
        EXPECT_EQ(progress.total, c.out_total) << c.label;
        EXPECT_DOUBLE_EQ(progress.percentage, c.percentage) << c.label;
    }
    DownloadTarget target;
    target.model_id = "m";
    // Pins the key names, their order and the number format of the event text.
    EXPECT_EQ(json::dump(compose_download_progress(target, 5, 10, 2.5).to_json()),
        R"({"model_id":"m","downloaded":5,"total":10,"percentage":50.0,"bytes_per_sec":2.5})");
    // An unknown rate is sent as null and the key stays, so receivers can count on finding it.
    EXPECT_EQ(compose_download_progress(target, 5, 10, std::nullopt).to_json()["bytes_per_sec"], nullptr);
}

TEST(ContentRange, StartPosition)
{
    struct Case {
        std::string_view value;
        std::optional<std::uint64_t> start;
    };
    // Only the start matters, so "bytes 7" is accepted without an end, as are extra blanks and a
    // plus sign. A star, another unit, a minus sign or a control character behind the digits gives
    // nothing. The twenty nines exceed the largest 64-bit number and must give nothing instead of
    // a wrapped value.
    Case const cases[] = {
        { "bytes 1048576-2097151/2097152", 1048576 },
        { "  bytes  +400-999/1000 ", 400 },
        { "bytes 7", 7 },
        { "bytes */1000", std::nullopt },
        { "items 0-1/2", std::nullopt },
        { "byte", std::nullopt },
        { "bytes -5", std::nullopt },
        { "bytes 1\x01-2/3", std::nullopt },
        { "bytes 99999999999999999999-", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(parse_content_range_start(c.value), c.start) << c.value;
}

// The order of the members matters: the sink is built from the event log and the target, so both
// have to be declared before it.
class Verification : public ::testing::Test {
protected:
    korvid::testing::TempDir m_dir;
    EventLog m_events;
    DownloadTarget m_target { .model_id = "m" };
    DownloadEventSink m_sink = make_download_event_sink(m_events.emitter(), m_target);
};

TEST_F(Verification, ComparesTheDigestAndDeletesABadFile)
{
    auto const path = m_dir / "f.partial";
    struct Case {
        char const* label;
        std::string content;
        // A plain string stands for a SHA-256; SHA-1 has to be named with its kind.
        FileDigest expected;
        std::string computed; // empty: the check passes
    };
    auto const abc = std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto const abc_sha1 = std::string("a9993e364706816aba3e25717850c26c9cd0d89d");
    // The comparison is exact on lower-case text, so the right digest in upper case fails. One
    // changed last character is enough to fail as well. The empty file has a digest of its own and
    // passes like any other.
    Case const cases[] = {
        { "correct", "abc", abc, "" },
        { "empty file", "", std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"), "" },
        { "one character off", "abc", std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ae"), abc },
        { "upper case", "abc", std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"), abc },
        { "SHA-1 correct", "abc", FileDigest(DigestKind::Sha1, abc_sha1), "" },
        { "SHA-1 of other bytes", "abd", FileDigest(DigestKind::Sha1, abc_sha1), "cb4cc28df0fdbe0ecf9d9662e294b118092a5735" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        bool const passes = c.computed.empty();
        // A new log for each case, so the list of events can be compared as a whole.
        EventLog events;
        auto sink = make_download_event_sink(events.emitter(), m_target);
        // Written anew each time, because a failing case before it has deleted the file.
        korvid::testing::write_file(path, c.content);
        auto const result = verify_with_events(c.expected, "m", path, sink);
        EXPECT_EQ(result.has_value(), passes);
        EXPECT_EQ(fs::exists(path), passes) << "a file that fails is deleted";
        // The start is reported in both outcomes. A failure sends no completed event; the caller
        // learns of it through the returned error.
        std::vector<std::string> expected_events { ::korvid::events::ModelVerificationStarted::name };
        if (passes)
            expected_events.push_back(::korvid::events::ModelVerificationCompleted::name);
        EXPECT_EQ(events.names(), expected_events);
        // The message names the file without its ".partial" ending, so f.partial appears as "f".
        if (!passes)
            EXPECT_EQ(result.error().message(),
                fmt::format("Download verification failed for model m: file is corrupt. Please retry. (f: expected {} {}, got {})",
                    digest_name(c.expected.kind), c.expected.hex, c.computed))
                << "the file and both digests are named";
        else
            EXPECT_EQ(events.payloads(::korvid::events::ModelVerificationCompleted::name).front(), "m") << "a bare string";
    }
}

TEST_F(Verification, VanishedFileAndUnknownDigest)
{
    // A file that cannot be read is a different error from a wrong digest: the text carries the
    // system's reason and does not call the file corrupt.
    auto const gone = verify_with_events(std::string(64, 'a'), "m", m_dir / "missing", m_sink);
    ASSERT_TRUE(gone.is_error());
    EXPECT_TRUE(gone.error().message().starts_with("Failed to verify download for model m: No such file"))
        << gone.error().message();

    // Without a digest nothing was checked, so nothing claims a check.
    EventLog events;
    auto sink = make_download_event_sink(events.emitter(), m_target);
    // Passes although the file does not exist, which shows that without a digest the file is not
    // even opened.
    EXPECT_TRUE(verify_with_events(std::nullopt, "m", m_dir / "missing", sink));
    EXPECT_TRUE(events.all().empty());
}

// Runs download_file() against a server in the same process. All fetches of a test share one
// partial file, so a later fetch resumes what an earlier one left unless the test removes it in
// between.
class DirectDownload : public ::testing::Test {
protected:
    // A proxy set in the environment could otherwise stand between the client and the loopback
    // server.
    DirectDownload() { clear_proxy_environment(); }

    // The value in the result is true when the transfer was cancelled and false when it finished;
    // both count as success. Tests therefore have to look at the value as well as at has_value().
    Result<bool> fetch(std::string const& path, std::optional<std::string> sha256,
        std::optional<std::uint64_t> expected_size = std::nullopt, utils::CancelToken cancel = {})
    {
        return download_file(expected_size, m_context, m_target, m_server.url(path), m_partial, cancel, std::move(sha256));
    }
    // The marker keeps a missing file apart from an empty one.
    std::string partial() const { return fs::exists(m_partial) ? korvid::testing::read_file(m_partial) : "<none>"; }
    std::vector<Json> progress() const { return m_events.payloads(::korvid::events::ModelDownloadProgress::name); }

    DownloadTestServer m_server;
    korvid::testing::TempDir m_dir;
    fs::path const m_partial = m_dir / "model.bin.partial";
    EventLog m_events;
    // Uses the emitter of m_events, which therefore has to be declared first. The short timings
    // bring the stall and response limits down to the one second that the messages below name.
    DownloadContext m_context { m_events.emitter(), short_timings() };
    DownloadTarget m_target { .model_id = "m" };
    std::string const m_content = patterned(300'000);
};

TEST_F(DirectDownload, FreshDownloadReportsAndVerifies)
{
    m_server.serve("/f", { .content = m_content });
    auto const result = fetch("/f", sha256_of(m_content));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(result.value());
    EXPECT_EQ(partial(), m_content);

    auto const names = m_events.names();
    // At least a first and a last progress report plus the two verification events. The check also
    // guards the index below, which counts back from the end.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[names.size() - 2], ::korvid::events::ModelVerificationStarted::name);
    EXPECT_EQ(names.back(), ::korvid::events::ModelVerificationCompleted::name);
    auto const reports = progress();
    // The first report comes before any data, when there is no rate yet.
    EXPECT_EQ(reports.front()["downloaded"], 0);
    EXPECT_EQ(reports.front()["bytes_per_sec"], nullptr);
    EXPECT_EQ(reports.back()["downloaded"], m_content.size());
    EXPECT_EQ(reports.back()["total"], m_content.size());
    EXPECT_EQ(reports.back()["percentage"], 100.0);
    EXPECT_EQ(reports.back()["model_id"], "m");
}

TEST_F(DirectDownload, ResumesAfterACutConnection)
{
    // The connection ends after 100,000 of the 300,000 bytes announced, so the transfer fails
    // without a word from the server.
    m_server.serve("/f", { .content = m_content, .cut_after = 100'000 });
    auto const first = fetch("/f", sha256_of(m_content));
    ASSERT_TRUE(first.is_error());
    EXPECT_EQ(partial(), m_content.substr(0, 100'000)) << "what arrived stays for a resume";

    // A second path keeps the resumed request apart from the first one in the server's record.
    m_server.serve("/g", { .content = m_content });
    auto const second = fetch("/g", sha256_of(m_content));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(partial(), m_content);
    ASSERT_EQ(m_server.requests("/g").size(), 1u);
    // The first 100,000 bytes have the positions 0 to 99,999, so the next one needed is 100,000.
    EXPECT_EQ(m_server.requests("/g").front().range, "bytes=100000-");
    // Progress counts the whole file, not just the 200,000 bytes of the second transfer.
    EXPECT_EQ(progress().back()["downloaded"], m_content.size());
}

TEST_F(DirectDownload, ResumeOutcomesByServerAnswer)
{
    struct Case {
        char const* label;
        ServedFile file;
        std::optional<std::uint64_t> expected_size;
        bool with_digest;
        std::string error; // empty: success
        std::string partial_after;
    };
    auto const head = m_content.substr(0, 400);
    // Each case starts with 400 bytes on disk. A server that ignores the range sends everything
    // from the start, and appending that would give 300,400 bytes, so the file has to be begun
    // again. A start other than 400 would leave a gap or an overlap, and the partial file is given
    // up. In the last case 400 bytes on disk and 500 still to come make 900 instead of 1000; this
    // is noticed before anything is written, so the 400 stay.
    Case const cases[] = {
        { "range ignored: starts again", { .content = m_content, .ranges = false }, std::nullopt, true, "", m_content },
        { "wrong Content-Range start",
            { .content = m_content, .content_range = "bytes 500-299999/300000" }, std::nullopt, true,
            "server returned Content-Range starting at Some(500), expected 400", "<none>" },
        { "Content-Range not a range", { .content = m_content, .content_range = "nonsense" }, std::nullopt, true,
            "server returned Content-Range starting at None, expected 400", "<none>" },
        { "length does not add up", { .content = m_content.substr(0, 900) }, 1000, true,
            "server advertises 900 bytes, expected 1000", head },
    };
    for (auto const& c : cases) {
        korvid::testing::write_file(m_partial, head);
        // The distance from the start of the array gives each case a path of its own. It needs c
        // to be a reference into the array; a copy would have an unrelated address.
        auto const path = fmt::format("/case{}", &c - cases);
        m_server.serve(path, c.file);
        auto const result = fetch(path, c.with_digest ? std::optional(sha256_of(m_content)) : std::nullopt,
            c.expected_size);
        if (c.error.empty())
            EXPECT_TRUE(result) << c.label << ": " << result.error().message();
        else
            EXPECT_EQ(result.is_error() ? result.error().message() : "success", c.error) << c.label;
        EXPECT_EQ(partial(), c.partial_after) << c.label;
    }
}

TEST_F(DirectDownload, RangeNotSatisfiable)
{
    m_server.serve("/f", { .content = m_content });
    // With all 300,000 bytes present the range would start right behind the last one, and the
    // server has nothing to send for that.
    korvid::testing::write_file(m_partial, m_content);
    auto const verified = fetch("/f", sha256_of(m_content));
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(partial(), m_content) << "a complete partial file answered with 416 is checked as it is";

    // The same full file is still there, but without a digest or a size nothing can show that it
    // is complete. It is refused and removed, so the next attempt starts from nothing.
    auto const refused = fetch("/f", std::nullopt);
    ASSERT_TRUE(refused.is_error());
    EXPECT_EQ(refused.error().message(), "server object ends before the expected size (HTTP 416)");
    EXPECT_FALSE(fs::exists(m_partial));
}

TEST_F(DirectDownload, ErrorStatusesKeepThePartialFile)
{
    struct Case {
        int status;
        std::string message;
    };
    // Says nothing about the bytes already on disk, so a later attempt may continue from them. 599
    // has no standard name and gets a placeholder text.
    Case const cases[] = {
        { 404, "server returned HTTP 404 Not Found" },
        { 500, "server returned HTTP 500 Internal Server Error" },
        { 429, "server returned HTTP 429 Too Many Requests" },
        { 599, "server returned HTTP 599 <unknown status code>" },
    };
    for (auto const& c : cases) {
        korvid::testing::write_file(m_partial, "kept");
        auto const path = fmt::format("/s{}", c.status);
        m_server.status(path, c.status);
        auto const result = fetch(path, std::nullopt);
        EXPECT_EQ(result.is_error() ? result.error().message() : "success", c.message);
        EXPECT_EQ(partial(), "kept") << c.status;
    }
}

TEST_F(DirectDownload, FollowsRedirectsAndTrustsOnlyTheCallersDigest)
{
    // The hub redirects large files and states a SHA-256 as the linked ETag; the file is checked
    // against the digest the caller knows, never against what the same server says.
    m_server.serve("/cdn/f", { .content = m_content });
    // Same length but other bytes, so a size check cannot tell the two apart and only the digest
    // can.
    auto const made_up = patterned(m_content.size(), 99);
    m_server.serve("/cdn/made-up", { .content = made_up });
    m_server.route("/resolve/f", [&](httplib::Request const&, httplib::Response& response) {
        response.set_header("X-Linked-Etag", "\"" + sha256_of(m_content) + "\"");
        response.set_redirect(m_server.url("/cdn/f"), 302);
    });
    m_server.route("/resolve/made-up", [&](httplib::Request const&, httplib::Response& response) {
        // Here the header fits the made-up bytes. A client that believed it would accept the file.
        response.set_header("X-Linked-Etag", "\"" + sha256_of(made_up) + "\"");
        response.set_redirect(m_server.url("/cdn/made-up"), 302);
    });
    auto const good = fetch("/resolve/f", sha256_of(m_content));
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(partial(), m_content);
    EXPECT_EQ(m_events.payloads(::korvid::events::ModelVerificationCompleted::name).size(), 1u);

    // Otherwise the next fetch would find a complete partial file and try to resume it.
    fs::remove(m_partial);
    auto const bad = fetch("/resolve/made-up", sha256_of(m_content));
    ASSERT_TRUE(bad.is_error());
    EXPECT_TRUE(bad.error().message().starts_with("Download verification failed for model m: file is corrupt."))
        << bad.error().message();
    EXPECT_FALSE(fs::exists(m_partial)) << "a file that fails the digest is never used";
}

TEST_F(DirectDownload, SizeGuards)
{
    // No length known: the progress total follows what arrived.
    m_server.serve("/chunked", { .content = m_content, .send_length = false });
    ASSERT_TRUE(fetch("/chunked", std::nullopt));
    EXPECT_EQ(progress().back()["total"], m_content.size());
    EXPECT_EQ(progress().back()["percentage"], 100.0);

    // More than the known total: refused before the chunk is written.
    fs::remove(m_partial);
    // The length is not announced, so the excess only shows once data arrives; the caller's 1000
    // is the limit. Nothing is left on disk afterwards.
    auto const longer = fetch("/chunked", std::nullopt, 1000);
    ASSERT_TRUE(longer.is_error());
    EXPECT_EQ(longer.error().message(), "server sent more than the expected 1000 bytes");
    EXPECT_FALSE(fs::exists(m_partial));

    // A body that ends short of its Content-Length.
    m_server.serve("/short", { .content = m_content.substr(0, 1000), .forced_length = 2000 });
    // The body ends after 1000 of 2000 announced bytes. Without this error a cut file could pass
    // as complete when no digest is given.
    EXPECT_TRUE(fetch("/short", std::nullopt).is_error());

    // A partial file longer than expected is discarded and fetched afresh.
    korvid::testing::write_file(m_partial, m_content + "extra");
    m_server.serve("/f", { .content = m_content });
    ASSERT_TRUE(fetch("/f", sha256_of(m_content), m_content.size()));
    EXPECT_EQ(partial(), m_content);
    // An empty range means that the request asked for the whole file.
    EXPECT_EQ(m_server.requests("/f").back().range, "");

    // A full-size partial file goes straight to verification.
    auto const before = m_server.requests().size();
    // The partial file from the fetch before already has the expected size, so only its digest is
    // checked. This needs the expected size; without it the server has to be asked.
    ASSERT_TRUE(fetch("/f", sha256_of(m_content), m_content.size()));
    EXPECT_EQ(m_server.requests().size(), before) << "no request";
}

TEST_F(DirectDownload, StallAndSilentServer)
{
    // The server sends 70,000 bytes and then holds the connection open without sending more, so
    // only the time limit can end the transfer.
    m_server.serve("/stall", { .content = m_content, .stall_after = 70'000 });
    auto const stalled = fetch("/stall", std::nullopt);
    ASSERT_TRUE(stalled.is_error());
    EXPECT_EQ(stalled.error().message(), "transfer stalled: no data for 1s");
    EXPECT_EQ(partial(), m_content.substr(0, 70'000)) << "kept for a resume";
    // The ticker kept reporting while nothing arrived.
    std::size_t at_stall = 0;
    for (auto const& report : progress())
        at_stall += report["downloaded"] == 70'000 ? 1 : 0;
    EXPECT_GE(at_stall, 3u);

    m_server.route("/silent", [](httplib::Request const&, httplib::Response& response) {
        // Longer than the limit of one second for a first answer, so the client has given up
        // before the text is sent.
        std::this_thread::sleep_for(milliseconds(2500));
        response.set_content("late", "text/plain");
    });
    auto const silent = fetch("/silent", std::nullopt);
    ASSERT_TRUE(silent.is_error());
    // A different text from the stall above: here no answer came at all, and the address is named.
    EXPECT_EQ(silent.error().message(), "no response within 1s from " + m_server.url("/silent"));
}

TEST_F(DirectDownload, CancelMidBodyKeepsWhatArrived)
{
    // The pause between chunks stretches the transfer, so the cancel arrives while data is still
    // on its way.
    m_server.serve("/slow", { .content = m_content, .chunk_pause = milliseconds(100) });
    utils::CancelToken cancel;
    // Waits for the first report with data before it cancels, so some bytes are certain to be on
    // disk. It reads the event log while the download is still adding to it, so the log has to
    // allow both at once.
    std::thread canceller([&] {
        auto const arrived = [&] {
            for (auto const& report : progress())
                if (report["downloaded"] > 0)
                    return true;
            return false;
        };
        while (!arrived())
            std::this_thread::sleep_for(milliseconds(10));
        cancel.cancel();
    });
    auto const result = fetch("/slow", sha256_of(m_content), std::nullopt, cancel);
    // Joined before the first assertion: leaving the test early with a running thread object would
    // end the whole program.
    canceller.join();
    ASSERT_TRUE(result) << result.error().message();
    // A cancel is a normal outcome and not an error. The file stays incomplete and is not
    // verified, which leaves it ready for a resume.
    EXPECT_TRUE(result.value()) << "cancelled";
    EXPECT_LT(fs::file_size(m_partial), m_content.size());
    EXPECT_TRUE(m_events.payloads(::korvid::events::ModelVerificationStarted::name).empty());

    utils::CancelToken before;
    before.cancel();
    fs::remove(m_partial);
    // A token cancelled beforehand ends the call before a partial file is created.
    EXPECT_TRUE(fetch("/slow", std::nullopt, std::nullopt, before).value());
    EXPECT_FALSE(fs::exists(m_partial));
}

}
}
