// Downloads from nginx as the model hub: a real server's redirects and ranges carry the resume
// of a cut transfer, and a file whose bytes are not the ones the hub's digest names is refused.

#include "commands/models/model_commands.hpp"
#include "events/event_names.hpp"
#include "managers/model/download/hub_download.hpp"
#include "managers/model/download/model_downloader.hpp"

#include "model_manager_fixture.hpp"
#include "models/download_fixture.hpp"
#include "models/nginx_hub.hpp"
#include "support/eventually.hpp"

#include <thread>

namespace korvid::managers::model::download {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using std::chrono::milliseconds;

// Taken as bytes per second, the 1,000,000-byte file needs about 1.9 s and reaches the
// 300,000-byte cancel mark after about 0.6 s, which leaves time to stop it.
constexpr std::size_t kRate = 512 * 1024; // per connection, so that a transfer can be cut midway

// Points hub downloads at a local server through HF_ENDPOINT. The variable is process-wide, so the
// destructor removes it to keep later tests from inheriting a server that is gone.
class NginxDownload : public model::testing_support::ModelManagerTest {
protected:
    NginxDownload() { clear_proxy_environment(); }
    ~NginxDownload() override { unsetenv("HF_ENDPOINT"); }

    // Call this before starting a download. setenv copies the string, so the temporary origin may
    // die here.
    void use(NginxHub const& hub) { setenv("HF_ENDPOINT", hub.origin().c_str(), 1); }
    // Skips the six characters of "bytes=", and stoull stops at the dash: "bytes=300000-" gives
    // 300000. A request logged as "-" has no such prefix and makes substr throw.
    static std::uint64_t first_byte(std::string const& range) { return std::stoull(range.substr(6)); }

    std::string const m_content = patterned(1'000'000, 21);
};

TEST_F(NginxDownload, AHubFileCutMidwayResumesAndWrongBytesAreRefused)
{
    // Both patterns are 100,000 bytes long, so the size cannot give the wrong file away; only the
    // digest can.
    auto const fake = patterned(100'000, 5);
    auto const named = sha256_of(patterned(100'000, 6)); // what the hub says fake.gguf is
    NginxHub hub({ { "acme/voice", "voice.gguf", sha256_of(m_content), m_content },
                     { "acme/voice", "fake.gguf", named, fake } },
        kRate);
    ASSERT_EQ(hub.problem(), "");
    use(hub);
    EventLog events;
    DownloadContext context { events.emitter(), short_timings() };
    context.timings.hub_stall_limit = milliseconds(30'000); // only the user ends the first attempt
    auto const cache = m_dir / "cache";
    HubDownloadPlaces places { m_models, [&] { return std::vector { cache }; } };
    DownloadTarget target { .model_id = "voice", .label = "voice", .repo_id = "acme/voice", .revision = "main",
        .filename = "voice.gguf" };

    utils::CancelToken cancel;
    // Cancels once the latest report reaches 300,000 bytes. The wait's result is ignored on
    // purpose: if it gives up, cancelling still ends the download and lets the join return.
    std::thread canceller([&] {
        korvid::testing::eventually([&] {
            auto const reports = events.payloads(::korvid::events::ModelDownloadProgress::name);
            return !reports.empty() && reports.back()["downloaded"].get<std::uint64_t>() >= 300'000;
        });
        cancel.cancel();
    });
    auto const cut = download_from_hub(context, places, target, cancel);
    // Joined before any ASSERT, because a failed ASSERT returns from the test and destroying a
    // joinable thread terminates the process.
    canceller.join();
    ASSERT_TRUE(cut) << cut.error().message();
    // Cancelling is not an error: the call succeeds with false, while a finished download gives
    // true.
    EXPECT_FALSE(cut.value());
    auto const blob = hub_repository_dir(cache, "acme/voice") / "blobs" / sha256_of(m_content);
    auto const kept = korvid::testing::read_file(blob.string() + ".incomplete");
    EXPECT_GT(kept.size(), 0u);
    EXPECT_LT(kept.size(), m_content.size());
    EXPECT_EQ(kept, m_content.substr(0, kept.size())) << "what stays is a plain prefix of the file";

    auto const path = NginxHub::content_path("acme/voice", "voice.gguf");
    // nginx logs a request once it has finished it, which can come after the client is done.
    ASSERT_TRUE(korvid::testing::eventually([&] { return !hub.ranges(path).empty(); }));
    // Requests of the first attempt are counted so that the loop below looks at the later ones
    // only.
    auto const asked_before = hub.ranges(path).size();
    auto const resumed = download_from_hub(context, places, target, {});
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_TRUE(resumed.value());
    EXPECT_EQ(korvid::testing::read_file(blob), m_content);
    auto const ranges = hub.ranges(path);
    // Without a new request the loop would check nothing and pass. Each new range has to start at
    // or after the kept length, so no kept byte is fetched again.
    ASSERT_GT(ranges.size(), asked_before);
    for (auto i = asked_before; i < ranges.size(); ++i)
        EXPECT_GE(first_byte(ranges[i]), kept.size()) << ranges[i];

    // nginx serves other bytes than those the hub's digest names: refused, nothing of them stays.
    target.filename = "fake.gguf";
    auto const refused = download_from_hub(context, places, target, {});
    ASSERT_TRUE(refused.is_error());
    EXPECT_NE(refused.error().message().find(
                  fmt::format("SHA256 mismatch for fake.gguf: expected {}, got {}", named, sha256_of(fake))),
        std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(find_in_hub_cache({ cache }, "acme/voice", "main", "fake.gguf"));
    // One entry means that neither the refused file nor any ".incomplete" remains, including the
    // one the good download resumed from.
    EXPECT_EQ(std::distance(fs::directory_iterator(blob.parent_path()), fs::directory_iterator()), 1)
        << "only the good blob";
}

TEST_F(NginxDownload, ABuiltInModelComesFromTheHubEndpointAndResumes)
{
    NginxHub hub({ { "ggerganov/whisper.cpp", "ggml-small.bin", sha256_of(m_content), m_content } }, kRate);
    ASSERT_EQ(hub.problem(), "");
    use(hub);
    auto with_digest = options();
    // The served bytes are a test pattern, so the expected digest is replaced to match. Here only
    // a SHA-1 is given, and the other digest stays unset.
    with_digest.builtin_digests["ggml-small.bin"] = { std::nullopt, sha1_of(m_content) };
    auto const manager = create(std::move(with_digest));
    ASSERT_TRUE(manager);
    DownloaderOptions downloader_options;
    downloader_options.timings = short_timings();
    ModelDownloader downloader(manager, downloader_options);

    std::thread canceller([&] {
        korvid::testing::eventually([&] {
            auto const reports = m_sink->events(::korvid::events::ModelDownloadProgress::name);
            return !reports.empty() && reports.back()["downloaded"].get<std::uint64_t>() >= 300'000;
        });
        // This cancels by model id through the command, with no token handed to the download. As
        // above, it also runs when the wait gives up.
        commands::models::cancel_download(*manager, "small");
    });
    auto const cut = downloader.download_model("small");
    canceller.join();
    ASSERT_TRUE(cut) << cut.error().message();
    // A built-in model's partial file lies beside its final name. file_size throws if it is
    // missing, so a cancel that kept nothing fails here.
    auto const kept = fs::file_size(m_models / "ggml-small.bin.partial");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, m_content.size());

    // The same downloader is used again, so the earlier cancel must not carry over to this
    // attempt.
    auto const resumed = downloader.download_model("small");
    ASSERT_TRUE(resumed) << resumed.error().message();
    EXPECT_EQ(korvid::testing::read_file(m_models / "ggml-small.bin"), m_content);
    EXPECT_TRUE(manager->get_model_info("small")->is_downloaded);
    auto const small = NginxHub::content_path("ggerganov/whisper.cpp", "ggml-small.bin");
    // Waits for both log entries, since the second may be written after the client has finished.
    EXPECT_TRUE(korvid::testing::eventually([&] { return hub.ranges(small).size() >= 2; }));
    auto const ranges = hub.ranges(small);
    ASSERT_EQ(ranges.size(), 2u);
    // A dash is logged for a request without a Range header, so the first attempt asked for the
    // whole file.
    EXPECT_EQ(ranges.front(), "-");
    EXPECT_EQ(ranges.back(), fmt::format("bytes={}-", kept)) << "the second request continues the partial file";
}

}
}
