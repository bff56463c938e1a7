// The hub download through a loopback hub: the cache layout it writes, retries with their
// back-off, stall detection, the mirror fall-back and cancellation.

#include "managers/model/download/hub_download.hpp"
#include "events/event_names.hpp"
#include "managers/model/hub_cache.hpp"
#include "utils/json.hpp"

#include "models/fake_hub.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace korvid::managers::model::download {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using korvid::testing::ServedFile;
using std::chrono::milliseconds;

// Runs real downloads against a fake hub, with a cache and a models folder that start out empty
// for each test. Tests change m_target, m_places or the timings first and then call fetch(), which
// reads them afresh each time. The hub's request log keeps growing over several fetches in one
// test, so later checks compare with a count taken before.
class HubDownload : public ::testing::Test {
protected:
    // There are three outcomes: true when the file is in place, false when the token cancelled the
    // download, and an error when it failed.
    Result<bool> fetch(utils::CancelToken cancel = {})
    {
        return download_from_hub(m_context, m_places, m_target, cancel);
    }
    std::vector<Json> progress() const { return m_events.payloads(::korvid::events::ModelDownloadProgress::name); }
    fs::path repository() const { return hub_repository_dir(m_cache, "acme/voice"); }
    // Named after the digest of the true content, so a test can place an unfinished blob here
    // before the download starts.
    fs::path unfinished() const { return repository() / "blobs" / (sha256_of(m_content) + ".incomplete"); }
    // Holds, as decimal text, how many leading bytes of the unfinished blob count as received.
    fs::path unfinished_record() const { return unfinished().string() + ".done"; }
    // The first byte of every ranged request to `path`.
    std::vector<std::uint64_t> range_starts(std::string const& path)
    {
        // Six characters skip "bytes=", and stoull stops at the dash: "bytes=65536-131071" gives
        // 65536. Requests without a range are left out, so the result can be shorter than the
        // request list.
        std::vector<std::uint64_t> starts;
        for (auto const& request : m_hub.server().requests(path))
            if (request.range.starts_with("bytes="))
                starts.push_back(std::stoull(request.range.substr(6)));
        return starts;
    }

    FakeHub m_hub;
    korvid::testing::TempDir m_dir;
    fs::path const m_cache = m_dir / "hf" / "hub";
    fs::path const m_models = m_dir / "models";
    // Declared before m_context, which takes its emitter from here during construction.
    EventLog m_events;
    DownloadContext m_context { m_events.emitter(), short_timings() };
    HubDownloadPlaces m_places { m_models, [this] { return std::vector { m_cache }; } };
    DownloadTarget m_target { .model_id = "acme/voice/voice.gguf", .label = "acme/voice/voice.gguf",
        .repo_id = "acme/voice", .revision = "main", .filename = "voice.gguf" };
    // At 64 KiB a piece this makes four full pieces (262,144 bytes) and a last one of 37,856, so
    // five pieces in all. Several tests depend on that split.
    std::string const m_content = patterned(300'000, 3);
};

TEST_F(HubDownload, StoresTheFileInTheSharedCacheLayout)
{
    // With a token in the environment, the check below that no request carries one has something
    // to catch.
    setenv("HF_TOKEN", "hf_secret_token", 1);
    m_hub.add("acme/voice", "voice.gguf", m_content);
    auto const result = fetch();
    // Comes before the first assertion, since a failing ASSERT leaves the test at once and the
    // variable would stay set for the tests after it.
    unsetenv("HF_TOKEN");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result.value());

    auto const link = repository() / "snapshots" / kFakeCommit / "voice.gguf";
    auto const blob = repository() / "blobs" / sha256_of(m_content);
    ASSERT_TRUE(fs::is_symlink(link));
    // The link sits in snapshots/<commit>, so two steps up reach the repository folder and its
    // blobs. Being relative, it survives a move of the whole cache.
    EXPECT_EQ(fs::read_symlink(link), fs::path("../../blobs") / sha256_of(m_content)) << "relative, as the hub lays it out";
    EXPECT_EQ(korvid::testing::read_file(blob), m_content);
    EXPECT_EQ(korvid::testing::read_file(repository() / "refs" / "main"), kFakeCommit);
    EXPECT_EQ(find_in_hub_cache({ m_cache }, "acme/voice", "main", "voice.gguf"), link) << "discovery finds it";

    // Four streams fetched the 64 KiB pieces with ranges; no request carried a token.
    std::size_t ranged = 0;
    for (auto const& request : m_hub.server().requests()) {
        EXPECT_FALSE(request.has_authorization) << request.path;
        ranged += request.range.empty() ? 0 : 1;
    }
    // One request for each of the five pieces; a retried or doubled piece would raise the count.
    EXPECT_EQ(ranged, 5u);
    auto const reports = progress();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front()["bytes_per_sec"], nullptr) << "the first update has no rate";
    EXPECT_EQ(reports.back()["downloaded"], m_content.size());
    EXPECT_EQ(reports.back()["total"], m_content.size());
    EXPECT_EQ(reports.back()["model_id"], "acme/voice/voice.gguf");

    // Present already: no second transfer of the content.
    auto const before = m_hub.server().requests().size();
    ASSERT_TRUE(fetch());
    EXPECT_EQ(m_hub.server().requests().size(), before + 1) << "only the metadata request";
}

TEST_F(HubDownload, RetriesWithBackoffThenGivesUp)
{
    m_hub.add("acme/voice", "voice.gguf", m_content);
    // The first two metadata requests are answered with 429 and the third succeeds, which gives
    // the three times checked below.
    m_hub.fail(2, 429);
    ASSERT_TRUE(fetch().value());
    auto const times = m_hub.resolve_times();
    ASSERT_EQ(times.size(), 3u);
    // Back-off unit 50 ms: 2^1 and 2^2 units between the attempts.
    EXPECT_GE(times[1] - times[0], milliseconds(100));
    // Only lower bounds are checked, because a sleep may last longer than asked but not shorter.
    EXPECT_GE(times[2] - times[1], milliseconds(200));

    // Four failures use up all the attempts, so no request is left that could succeed.
    m_hub.fail(4, 500);
    fs::remove_all(m_cache);
    auto const failed = fetch();
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(),
        "Hugging Face download failed after 4 attempt(s): HTTP status 500 Internal Server Error for "
            + m_hub.server().url("/acme/voice/resolve/main/voice.gguf"));
    // Three requests from the first fetch and four from the second, as the log is not reset in
    // between.
    EXPECT_EQ(m_hub.resolve_times().size(), 7u);
}

TEST_F(HubDownload, ContentThatFailsItsDigestNeverBecomesABlob)
{
    m_hub.add("acme/voice", "voice.gguf", m_content);
    // The transfer itself succeeds here; only the comparison of the received bytes with the
    // announced digest can fail.
    m_hub.lie_about_digest(true);
    auto const result = fetch();
    ASSERT_TRUE(result.is_error());
    EXPECT_NE(result.error().message().find("SHA256 mismatch for voice.gguf"), std::string::npos)
        << result.error().message();
    EXPECT_FALSE(fs::exists(repository() / "snapshots"));
    // is_empty throws if the folder does not exist, so this also needs the download to have got as
    // far as creating it. An unfinished blob or its record left behind would fail it too.
    EXPECT_TRUE(fs::is_empty(repository() / "blobs")) << "nothing incomplete or wrong is left as a blob";
}

TEST_F(HubDownload, AFileTheHubNamesNoDigestForIsRefusedAtOnce)
{
    m_hub.add("acme/voice", "voice.gguf", m_content);
    m_hub.omit_digest(true);
    auto const result = fetch();
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(),
        "Hugging Face download failed after 1 attempt(s): the hub names no SHA-256 for voice.gguf ("
            + m_hub.server().url("/acme/voice/resolve/main/voice.gguf")
            + "); the file would be unverified and is not installed");
    EXPECT_TRUE(m_hub.server().requests("/cdn/" + sha256_of(m_content)).empty()) << "no byte is fetched";

    // A digest the catalog names must agree with the hub's.
    m_hub.omit_digest(false);
    // A well-formed digest of 64 hex digits, so the refusal comes from the comparison and not from
    // its format.
    m_target.sha256 = std::string(64, 'a');
    auto const disagreeing = fetch();
    ASSERT_TRUE(disagreeing.is_error());
    EXPECT_NE(disagreeing.error().message().find("the hub's SHA-256 of voice.gguf (" + sha256_of(m_content)
                  + ") differs from the catalog's (" + std::string(64, 'a') + ")"),
        std::string::npos)
        << disagreeing.error().message();
    EXPECT_FALSE(fs::exists(repository() / "snapshots"));
}

// Answers that a retry would meet just the same end the download after the first attempt,
// without the back-off between attempts.
TEST_F(HubDownload, RefusalsThatARetryCannotChangeFailAtOnce)
{
    struct Case {
        char const* name;
        std::function<void(httplib::Response&)> rewrite;
        std::string reason;
    };
    auto const resolve = m_hub.server().url("/acme/voice/resolve/main/voice.gguf");
    // The old header is erased first because set_header adds a value and does not replace one. An
    // empty value just removes the header. Both arguments are captured by copy, as the returned
    // function outlives this call.
    auto const replace = [](char const* name, std::string value) {
        return [name, value](httplib::Response& response) {
            response.headers.erase(name);
            if (!value.empty())
                response.set_header(name, value);
        };
    };
    // The commit becomes a folder name under "snapshots", so one with "../" in it would lead out
    // of that folder. The redirect case must be refused before anything is opened, and the message
    // has to name the address.
    Case const cases[] = {
        { "no digest at all", [](httplib::Response& response) {
             response.headers.erase("X-Linked-Etag");
             response.headers.erase("ETag");
         },
            "the hub named no usable ETag for " + resolve + "; the file would be unverified and is not installed" },
        { "an unsafe commit", replace("X-Repo-Commit", "../../outside"), "the hub named no usable commit for " + resolve },
        { "a redirect to a local file", replace("Location", "file:///etc/passwd"),
            "the hub sends " + resolve + " on to file:///etc/passwd, which is not an HTTP or HTTPS address; not fetched" },
    };
    m_hub.add("acme/voice", "voice.gguf", m_content);
    // The first back-off would last 2^1 units, here 4 seconds, which is clearly above the 2
    // seconds allowed below.
    m_context.timings.hub_backoff_unit = milliseconds(2'000); // a retry would take seconds
    for (auto const& c : cases) {
        m_hub.rewrite_resolve(c.rewrite);
        // Taken anew for each case, since the hub's log runs on through the loop.
        auto const before = m_hub.resolve_times().size();
        auto const started = std::chrono::steady_clock::now();
        auto const result = fetch();
        ASSERT_TRUE(result.is_error()) << c.name;
        EXPECT_EQ(result.error().message(), "Hugging Face download failed after 1 attempt(s): " + c.reason) << c.name;
        EXPECT_EQ(m_hub.resolve_times().size(), before + 1) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(2'000)) << c.name << ": no back-off";
        EXPECT_FALSE(fs::exists(repository() / "snapshots")) << c.name;
    }

    // A content address that sends the pieces on to a local file: libcurl refuses it, and
    // would again.
    m_hub.rewrite_resolve({});
    fs::remove_all(m_cache);
    auto const other = patterned(1000, 7);
    // Here the metadata answer is in order and names an HTTP address. The redirect comes only when
    // a piece is fetched, so the check on the first address cannot catch it.
    m_hub.server().route(m_hub.announce("acme/voice", "other.gguf", other),
        [](httplib::Request const&, httplib::Response& response) { response.set_redirect("file:///etc/passwd", 302); });
    m_target.filename = "other.gguf";
    auto const result = fetch();
    ASSERT_TRUE(result.is_error());
    // Searching backwards from position 0 can only match at the start, so 0 means the message
    // begins with this text. What follows is left open.
    EXPECT_EQ(result.error().message().rfind("Hugging Face download failed after 1 attempt(s): ", 0), 0u)
        << result.error().message();
}

TEST_F(HubDownload, ACutTransferResumesFromWhatIsOnDisk)
{
    // Unlike add(), announce() leaves the content to be served by the route set below and returns
    // its path.
    auto const content_path = m_hub.announce("acme/voice", "voice.gguf", m_content);
    // The last piece hangs the first time it is asked for, so the others are on disk when the
    // user cancels; later requests are answered.
    constexpr std::uint64_t kLastPiece = 4 * 64 * 1024;
    // Atomic because several streams ask at once and the server may answer them on different
    // threads.
    std::atomic<bool> held { false };
    m_hub.server().route(content_path, [&](httplib::Request const& request, httplib::Response& response) {
        ServedFile file { .content = m_content };
        // The exchange runs only for the last piece, thanks to the short circuit. It returns false
        // the first time, so that request stalls before its first byte; later ones find true and
        // are answered normally.
        if (request.get_header_value("Range").starts_with(fmt::format("bytes={}-", kLastPiece)) && !held.exchange(true))
            file.stall_after = 0;
        m_hub.server().answer(file, request, response);
    });
    m_context.timings.hub_stall_limit = milliseconds(30'000); // only the user ends this attempt
    utils::CancelToken cancel;
    // Reported progress of 262,144 bytes means that the four full pieces have arrived and only the
    // held one is open. The cancel is sent even if the wait gives up, so that the fetch still
    // ends.
    std::thread canceller([&] {
        korvid::testing::eventually([&] {
            auto const reports = progress();
            return !reports.empty() && reports.back()["downloaded"].get<std::uint64_t>() >= kLastPiece;
        });
        cancel.cancel();
    });
    auto const cut = fetch(cancel);
    // The thread is joined before any assertion can leave the test, since destroying a joinable
    // thread ends the whole program.
    canceller.join();
    ASSERT_TRUE(cut) << cut.error().message();
    EXPECT_FALSE(cut.value());
    ASSERT_TRUE(fs::exists(unfinished())) << "what arrived stays for the next attempt";
    // The fifth piece got no byte, so the file must end exactly where the fourth does, without a
    // gap or padding.
    EXPECT_EQ(korvid::testing::read_file(unfinished()), m_content.substr(0, kLastPiece)) << "a plain prefix";
    EXPECT_EQ(korvid::testing::read_file(unfinished_record()), std::to_string(kLastPiece));

    auto const before = m_hub.server().requests(content_path).size();
    auto const resumed = fetch();
    ASSERT_TRUE(resumed) << resumed.error().message();
    auto const starts = range_starts(content_path);
    ASSERT_GT(starts.size(), before);
    // The list also holds the starts of the cancelled attempt, so the loop begins after those. The
    // index fits because content requests carry a range, which keeps both counts in step.
    for (auto i = before; i < starts.size(); ++i)
        EXPECT_GE(starts[i], kLastPiece) << "the resumed attempt asks only for what is missing";
    EXPECT_EQ(korvid::testing::read_file(repository() / "blobs" / sha256_of(m_content)), m_content);
    EXPECT_FALSE(fs::exists(unfinished()));
    EXPECT_FALSE(fs::exists(unfinished_record()));
}

TEST_F(HubDownload, WhatAnUnfinishedBlobOnDiskCountsFor)
{
    struct Case {
        char const* label;
        std::string on_disk;
        std::optional<std::string> record;
        std::uint64_t first_asked; // the lowest byte the hub is asked for
        std::size_t attempts;
    };
    auto const prefix = m_content.substr(0, 100'000);
    // The smaller of file size and record counts: 150,000 bytes with a record of 100,000 resume at
    // 100,000, and so do 100,000 bytes with a record of 200,000. Without a record the whole file
    // counts. Wrong bytes look like a good prefix at first, so that case takes a second attempt,
    // which starts at 0.
    Case const cases[] = {
        { "prefix and record", prefix, "100000", 100'000, 1 },
        { "prefix left by another tool", prefix, std::nullopt, 100'000, 1 },
        { "bytes past the record after a crash", prefix + std::string(50'000, 'x'), "100000", 100'000, 1 },
        { "a record longer than the file", prefix, "200000", 100'000, 1 },
        // Wrong bytes fail the digest; the blob is deleted and the next attempt starts afresh.
        { "wrong bytes", std::string(100'000, 'w'), "100000", 0, 2 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(m_cache);
        // A new hub for each case starts with empty logs, so the attempts and ranges below belong
        // to this case alone.
        FakeHub hub;
        hub.add("acme/voice", "voice.gguf", m_content);
        korvid::testing::write_file(unfinished(), c.on_disk);
        if (c.record)
            korvid::testing::write_file(unfinished_record(), *c.record);
        auto const result = fetch();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(korvid::testing::read_file(repository() / "blobs" / sha256_of(m_content)), m_content);
        EXPECT_EQ(hub.resolve_times().size(), c.attempts);
        // Starts above every possible offset. If no content were requested it would stay at
        // 300,000, which no case expects.
        std::uint64_t lowest = m_content.size();
        // The range must be present on each of these requests, as substr(6) throws on an empty
        // string.
        for (auto const& request : hub.server().requests("/cdn/" + sha256_of(m_content)))
            lowest = std::min<std::uint64_t>(lowest, std::stoull(request.range.substr(6)));
        EXPECT_EQ(lowest, c.first_asked);
        EXPECT_FALSE(fs::exists(unfinished()));
        EXPECT_FALSE(fs::exists(unfinished_record()));
    }
}

TEST_F(HubDownload, StallsEndInTheMirrorFallBack)
{
    // The limit lies below the size of every piece, even the last one of 37,856 bytes, so no piece
    // can complete.
    m_hub.add("acme/voice", "voice.gguf", m_content, { .stall_after = 10'000 });
    m_hub.server().serve("/mirror/voice.gguf", { .content = m_content });
    m_target.mirrors = { { m_hub.server().url("/mirror/voice.gguf"), sha256_of(m_content), m_content.size() } };

    auto const result = fetch();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(result.value());
    EXPECT_EQ(m_hub.resolve_times().size(), 2u) << "a stall with four streams is retried once with one";
    // A mirror copy goes straight into the models folder under its plain file name, not into the
    // blobs and links of the hub cache.
    EXPECT_EQ(korvid::testing::read_file(m_models / "voice.gguf"), m_content);
    EXPECT_FALSE(fs::exists(m_models / "voice.gguf.partial"));
    EXPECT_EQ(m_events.payloads(::korvid::events::ModelVerificationCompleted::name).size(), 1u);

    // With the final file in place, a mirror counts as done without any request.
    auto const before = m_hub.server().requests("/mirror/voice.gguf").size();
    ASSERT_TRUE(fetch().value());
    EXPECT_EQ(m_hub.server().requests("/mirror/voice.gguf").size(), before);
}

TEST_F(HubDownload, EveryMirrorFailing)
{
    m_hub.fail(4, 500);
    m_hub.server().status("/mirror/a", 404);
    m_hub.server().serve("/mirror/b", { .content = m_content });
    // The two mirrors fail in different ways: the first answers 404, the second delivers a whole
    // file whose digest is not the one named for it.
    m_target.mirrors = { { m_hub.server().url("/mirror/a"), "", 0 },
        { m_hub.server().url("/mirror/b"), sha256_of("other"), 0 } };
    auto const result = fetch();
    ASSERT_TRUE(result.is_error());
    // Once mirrors have been tried, the message gives the hub's last error in brackets and the
    // number of mirrors in place of the number of attempts.
    EXPECT_EQ(result.error().message(),
        "Download failed from Hugging Face (HTTP status 500 Internal Server Error for "
            + m_hub.server().url("/acme/voice/resolve/main/voice.gguf") + ") and 2 mirror(s)");
    EXPECT_FALSE(fs::exists(m_models / "voice.gguf"));
    EXPECT_FALSE(fs::exists(m_models / "voice.gguf.partial")) << "the mirror copy that failed its digest is gone";
}

TEST_F(HubDownload, CancellationDuringTransferAndBackoff)
{
    // The pause between chunks keeps the transfer running long enough for the cancel to arrive in
    // the middle of it.
    m_hub.add("acme/voice", "voice.gguf", m_content, { .chunk_pause = milliseconds(200) });
    utils::CancelToken cancel;
    std::thread canceller([&] {
        while (progress().empty())
            std::this_thread::sleep_for(milliseconds(5));
        cancel.cancel();
    });
    auto const during = fetch(cancel);
    canceller.join();
    ASSERT_TRUE(during) << during.error().message();
    EXPECT_FALSE(during.value());
    // The link in the snapshot is made only for a complete file, so a cancelled transfer must not
    // leave one that discovery could find.
    EXPECT_FALSE(fs::exists(repository() / "snapshots"));

    m_hub.fail(1, 500);
    // The first back-off would now last 2^1 units, 20 seconds, so finishing within 5 shows that
    // the wait was cut short.
    m_context.timings.hub_backoff_unit = milliseconds(10'000);
    utils::CancelToken backoff;
    std::thread later([&] {
        // The first fetch made one metadata request, so a second entry means that the failing
        // request of this fetch has reached the hub. The extra 100 ms let the download enter its
        // back-off before the cancel.
        while (m_hub.resolve_times().size() < 2)
            std::this_thread::sleep_for(milliseconds(5));
        std::this_thread::sleep_for(milliseconds(100));
        backoff.cancel();
    });
    auto const start = std::chrono::steady_clock::now();
    auto const waiting = fetch(backoff);
    later.join();
    ASSERT_TRUE(waiting);
    EXPECT_FALSE(waiting.value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000)) << "the back-off wait ends on the token";
}

TEST_F(HubDownload, ClientThatCannotBeBuilt)
{
    // Without a cache folder there is nowhere to store blobs, so the download has to fail during
    // set-up, before it asks the hub for anything.
    m_places.cache_dirs = [] { return std::vector<fs::path> {}; };
    auto const result = fetch();
    ASSERT_TRUE(result.is_error());
    EXPECT_TRUE(result.error().message().starts_with("Failed to init Hugging Face API: ")) << result.error().message();
    EXPECT_TRUE(m_hub.resolve_times().empty());
}

}
}
