// Installing models by id: the built-in models from their direct host, hub models with the
// language detector first, refusals, one transfer per model, cancellation and resume, the
// download commands' events; deletion of cache blobs and of retired folders.

#include "commands/models/model_commands.hpp"
#include "events/event_names.hpp"
#include "managers/model/download/model_downloader.hpp"
#include "utils/json.hpp"

#include "catalog/catalog.hpp"
#include "model_manager_fixture.hpp"
#include "models/fake_hub.hpp"

#include <thread>

namespace korvid::managers::model::download {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using commands::models::ModelCommandContext;
using korvid::testing::ServedFile;
using std::chrono::milliseconds;

// Appended to the fake server's origin this gives the address of "small"; the same string selects
// its entries in the server's request log.
constexpr char kSmallPath[] = "/ggerganov/whisper.cpp/resolve/main/ggml-small.bin";

// Puts a real manager and downloader in front of a local hub server. A test that needs other
// settings calls use() with a manager of its own, which replaces the one made in SetUp.
class ModelDownload : public model::testing_support::ModelManagerTest {
protected:
    void SetUp() override
    {
        // The test content stands in for the published file, with its own digest.
        auto with_digest = options();
        // Keyed by file name. The first value is the SHA-256 of the test content; the second, a
        // SHA-1, is left out, so the content served by these tests can pass verification.
        with_digest.builtin_digests["ggml-small.bin"] = { sha256_of(m_content), std::nullopt };
        use(create(std::move(with_digest)));
    }
    // Replaces manager, downloader and both context entries together. The marks of running
    // downloads live in the manager, so a downloader built on a different manager than the one in
    // the context would not match what the commands read.
    void use(std::shared_ptr<ModelManager> manager)
    {
        ASSERT_TRUE(manager);
        m_manager = std::move(manager);
        DownloaderOptions options;
        options.timings = short_timings();
        m_downloader = std::make_shared<ModelDownloader>(m_manager, options);
        m_context.models = m_manager;
        m_context.downloads = m_downloader;
    }

    // Served like the public hub serves it: a redirect stating the digest, then the content.
    void serve_small(ServedFile file)
    {
        m_small_sha = sha256_of(file.content);
        // Copied first because the file is moved in the same call below. Arguments have no fixed
        // order of evaluation, so reading file.content there could find it already emptied.
        auto const content = file.content;
        m_hub.add("ggerganov/whisper.cpp", "ggml-small.bin", content, std::move(file));
    }
    // Where the redirect leads. The path contains the digest that serve_small stores, so it is
    // usable only after that call.
    std::string small_content_path() const { return "/cdn/" + m_small_sha; }
    std::vector<std::string> event_names() const
    {
        std::vector<std::string> names;
        for (auto const& event : m_sink->events())
            names.push_back(event.name);
        return names;
    }
    // A catalog speech model that cannot detect the language and knows several.
    ModelInfo multilingual_hub_model() const
    {
        // Takes the first hub model without language detection whose languages differ in their
        // first two letters. A list of "en" and "en-GB" does not qualify, since both begin with
        // "en"; "en" and "de" do.
        for (auto const& info : m_manager->get_available_models()) {
            auto const& languages = info.supported_languages;
            if (info.hugging_face() && !info.supports_language_detection && languages.size() > 1
                && std::any_of(languages.begin(), languages.end(), [&](auto const& l) { return l.substr(0, 2) != languages[0].substr(0, 2); }))
                return info;
        }
        // The test framework reports the exception as a failure, so a catalog that no longer holds
        // such a model is noticed and the test is not passed over.
        throw std::runtime_error("the catalog has no multilingual model without language detection");
    }

    // Declared before the manager and the downloader, so it is destroyed after them and the server
    // outlasts its users.
    FakeHub m_hub;
    std::shared_ptr<ModelManager> m_manager;
    std::shared_ptr<ModelDownloader> m_downloader;
    ModelCommandContext m_context;
    std::string m_small_sha;
    // Constant because SetUp pins its digest: other content served as ggml-small.bin would fail
    // verification under the default manager.
    std::string const m_content = patterned(400'000, 11);
};

TEST_F(ModelDownload, SmallComesFromTheHubEndpoint)
{
    EXPECT_EQ(std::get<UrlSource>(m_manager->get_model_info("small")->source).url, m_hub.server().origin() + kSmallPath)
        << "built-in models follow HF_ENDPOINT like every hub download";

    serve_small({ .content = m_content });
    auto const result = commands::models::download_model(m_context, "small");
    ASSERT_TRUE(result) << result.error().message();
    // One request at the hub path: the download asks for the redirect once and does not probe the
    // address separately.
    ASSERT_EQ(m_hub.server().requests(kSmallPath).size(), 1u);
    EXPECT_EQ(korvid::testing::read_file(m_models / "ggml-small.bin"), m_content);
    EXPECT_FALSE(fs::exists(m_models / "ggml-small.bin.partial"));

    auto const info = m_manager->get_model_info("small");
    EXPECT_TRUE(info->is_downloaded);
    EXPECT_FALSE(info->is_downloading);
    EXPECT_EQ(info->partial_size, 0u);

    auto names = event_names();
    // One progress report and the three closing events make four. The check also guards the step
    // back of three from the end below.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names.front(), ::korvid::events::ModelDownloadProgress::name);
    std::vector<std::string> const tail(names.end() - 3, names.end());
    // The order matters to listeners: verification is announced and finished before the model is
    // reported as complete.
    EXPECT_EQ(tail, (std::vector<std::string> { ::korvid::events::ModelVerificationStarted::name, ::korvid::events::ModelVerificationCompleted::name, ::korvid::events::ModelDownloadComplete::name }));
    EXPECT_EQ(m_sink->events(::korvid::events::ModelDownloadComplete::name).front(), "small");
    auto const last = m_sink->events(::korvid::events::ModelDownloadProgress::name).back();
    EXPECT_EQ(last["model_id"], "small");
    // The last report must reach the full size, here 400,000 of 400,000 bytes, so a progress bar
    // ends at 100 percent.
    EXPECT_EQ(last["downloaded"], m_content.size());
    EXPECT_EQ(last["total"], m_content.size());
    EXPECT_EQ(last["percentage"], 100.0);

    // Present: a stale partial file beside it goes, nothing is fetched or announced.
    auto const before = m_sink->events().size();
    // Written behind the manager's back, next to the finished file, as if an earlier attempt had
    // left it there.
    korvid::testing::write_file(m_models / "ggml-small.bin.partial", "stale");
    ASSERT_TRUE(commands::models::download_model(m_context, "small"));
    EXPECT_FALSE(fs::exists(m_models / "ggml-small.bin.partial"));
    EXPECT_EQ(m_sink->events().size(), before);
    EXPECT_EQ(m_hub.server().requests(kSmallPath).size(), 1u);
}

TEST_F(ModelDownload, BuiltInFilesAreCheckedAgainstThePublishedDigests)
{
    // whisper.cpp publishes SHA-1 digests of its files; a made-up file that the server vouches
    // for with a matching linked ETag is still refused.
    use(create());
    // This manager was created without the override from SetUp, so the digests pinned in the
    // program apply.
    auto const small = std::get<UrlSource>(m_manager->get_model_info("small")->source);
    EXPECT_EQ(small.sha1, "55356645c2b361a969dfd0ef2c5a50d530afd8d5");
    EXPECT_EQ(small.sha256, std::nullopt) << "the stored SHA-256 stays unknown";
    EXPECT_EQ(std::get<UrlSource>(m_manager->get_model_info("turbo")->source).sha1,
        "4af2b29d7ec73d781377bfd1758ca957a807e941");
    EXPECT_EQ(std::get<UrlSource>(m_manager->get_model_info("large")->source).sha1,
        "e6e2ed78495d403bef4b7cff42ef4aaadcfea8de");

    // The server states the correct digest of this made-up content, so a check against the
    // server's own word would pass. The pinned SHA-1 is what makes the download fail.
    auto const made_up = patterned(3'000'000, 3);
    serve_small({ .content = made_up });
    auto const result = commands::models::download_model(m_context, "small");
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(),
        "Download verification failed for model small: file is corrupt. Please retry. (ggml-small.bin: expected SHA-1 "
        "55356645c2b361a969dfd0ef2c5a50d530afd8d5, got " + sha1_of(made_up) + ")");
    EXPECT_FALSE(fs::exists(m_models / "ggml-small.bin"));
    // Unlike a cancelled download, a failed verification keeps nothing: resuming from corrupt
    // bytes would produce the same failure again.
    EXPECT_FALSE(fs::exists(m_models / "ggml-small.bin.partial")) << "the file that failed is deleted";
    EXPECT_FALSE(m_manager->get_model_info("small")->is_downloaded);
}

TEST_F(ModelDownload, TheHubIsReachedOverHttpsOrOnThisMachine)
{
    struct Case {
        char const* endpoint;
        std::string refusal; // empty: allowed (nothing listens there)
    };
    // The list covers both sides of the rule: plain http to a named host and a foreign scheme are
    // refused, while localhost, the IPv6 loopback address and another address of the 127 range are
    // let through.
    Case const cases[] = {
        { "http://hub.example", "is plain http: the hub is reached over HTTPS, plain http only on a loopback address" },
        { "ftp://hub.example", "is not an https address" },
        { "http://localhost:1", "" },
        { "http://[::1]:1", "" },
        { "http://127.0.0.2:1", "" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // Set before the new manager is created, so that it and its downloader work with this
        // endpoint. The last argument makes setenv replace the value of the case before.
        setenv("HF_ENDPOINT", c.endpoint, 1);
        use(create());
        // Two routes are tried for each endpoint, the direct address of a built-in model and the
        // hub access used for the detector, because they refuse with different messages.
        auto const builtin = m_downloader->download_model("small");
        auto const hub = commands::models::download_language_detector(m_context);
        ASSERT_TRUE(builtin.is_error());
        ASSERT_TRUE(hub.is_error());
        // Nothing answers at the allowed addresses, so both calls fail here too. What tells the
        // cases apart is the wording: a connection failure must not read like a refusal.
        if (c.refusal.empty()) {
            EXPECT_EQ(builtin.error().message().find("Refusing"), std::string::npos) << builtin.error().message();
            EXPECT_FALSE(hub.error().message().starts_with("Failed to init")) << hub.error().message();
        } else {
            // The message for a built-in model names the file and its full address, while the hub
            // message names the variable and the endpoint.
            EXPECT_EQ(builtin.error().message(),
                fmt::format("Refusing to download ggml-small.bin: {}{} {}", c.endpoint, kSmallPath, c.refusal));
            EXPECT_EQ(hub.error().message(),
                fmt::format("Failed to init Hugging Face API: HF_ENDPOINT {} {}", c.endpoint, c.refusal));
        }
        EXPECT_EQ(hub.error().message().find("mirror"), std::string::npos) << "no placeholder mirror is tried";
    }
    // The fake hub runs throughout but is not the configured endpoint, so a request reaching it
    // would mean that the setting was bypassed.
    EXPECT_TRUE(m_hub.server().requests().empty());
}

TEST_F(ModelDownload, RefusalsAnswerAndAnnounceTheFailure)
{
    testing::write_file(m_models / "mine.gguf", "x");
    // The file was written after SetUp had created the manager, so a rescan is needed before
    // "mine" is a known id.
    m_manager->rescan_local_models();
    struct Case {
        char const* id;
        char const* error;
    };
    // Two built-in models without a download source, a custom file and an unknown id. The first
    // three are known models and share one message; the last is not in the list at all.
    Case const cases[] = {
        { "medium", "No download source for model" },
        { "breeze-asr", "No download source for model" },
        { "mine", "No download source for model" },
        { "nope", "Model not found: nope" },
    };
    for (auto const& c : cases) {
        auto const result = commands::models::download_model(m_context, c.id);
        // The result is tested before its error is read, so an unexpected success shows up as the
        // text "success" in the comparison.
        EXPECT_EQ(result.is_error() ? result.error().message() : "success", c.error) << c.id;
        auto const failed = m_sink->events(::korvid::events::ModelDownloadFailed::name);
        ASSERT_FALSE(failed.empty());
        // Doubled braces stand for single ones in a format string. For "nope" the expected text is
        // {"error":"Model not found: nope","model_id":"nope"}.
        EXPECT_EQ(json::dump(failed.back()), fmt::format(R"({{"error":"{}","model_id":"{}"}})", c.error, c.id));
    }
    EXPECT_TRUE(m_hub.server().requests().empty()) << "no guessed address is ever asked";
}

TEST_F(ModelDownload, OneTransferPerModelCancelAndResume)
{
    // The pause between chunks stretches the transfer, which leaves time to refresh, try a second
    // download and cancel while the first is still running.
    serve_small({ .content = m_content, .chunk_pause = milliseconds(150) });
    // Written by the thread below and read after the join, so it needs no lock.
    std::optional<Result<void>> first;
    std::thread running([&] { first = m_downloader->download_model("small"); });
    // Two progress reports show that the transfer is under way and that part of the file has
    // arrived before the checks begin.
    while (m_sink->events(::korvid::events::ModelDownloadProgress::name).size() < 2)
        std::this_thread::sleep_for(milliseconds(5));

    m_manager->refresh_download_states();
    EXPECT_TRUE(m_manager->get_model_info("small")->is_downloading) << "a refresh leaves a running download marked";
    // The second call returns at once with an error; it neither waits for the running transfer nor
    // joins it.
    auto const second = m_downloader->download_model("small");
    ASSERT_TRUE(second.is_error());
    EXPECT_EQ(second.error().message(), "A download of small is already running");

    commands::models::cancel_download(*m_manager, "small");
    running.join();
    // A cancelled download counts as a success for its caller. The cancelled event, together with
    // the missing completion event, is what tells the outcome.
    ASSERT_TRUE(first && *first) << first->error().message();
    EXPECT_EQ(m_sink->events(::korvid::events::ModelDownloadCancelled::name), std::vector<Json> { "small" });
    EXPECT_EQ(m_sink->count(::korvid::events::ModelDownloadComplete::name), 0u);
    EXPECT_FALSE(m_manager->get_model_info("small")->is_downloading);
    // Cancelling keeps the partial file, and its size is the offset from which the next attempt
    // continues.
    auto const kept = fs::file_size(m_models / "ggml-small.bin.partial");
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, m_content.size());

    // The next call starts cleanly and resumes where the first stopped.
    ASSERT_TRUE(m_downloader->download_model("small"));
    EXPECT_EQ(korvid::testing::read_file(m_models / "ggml-small.bin"), m_content);
    // The range is sent to the address the redirect leads to. With 150,000 bytes kept, the header
    // would read "bytes=150000-".
    EXPECT_EQ(m_hub.server().requests(small_content_path()).back().range, fmt::format("bytes={}-", kept));
}

TEST_F(ModelDownload, FailureLeavesTheModelReadyForAnotherTry)
{
    // The hub knows no such file.
    auto const failed = commands::models::download_model(m_context, "small");
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(), "server returned HTTP 404 Not Found");
    EXPECT_FALSE(m_manager->get_model_info("small")->is_downloading);
    // Beginning a download yields no value while another is registered for the id, so a value here
    // shows that the failed attempt removed its registration.
    EXPECT_TRUE(m_manager->begin_download("small").has_value()) << "no token left behind";
    // Undoes the registration that the check above has just made.
    m_manager->end_download("small");
}

TEST_F(ModelDownload, HubModelFetchesTheDetectorFirstAsOneProgressBar)
{
    auto const model = multilingual_hub_model();
    auto const& hub = *model.hugging_face();
    auto const& detector = *catalog::catalog_language_detector();
    auto const detector_content = patterned(120'000, 5);
    // Served with 120,000 bytes whatever size the catalog states, which is what lets the last
    // progress check tell the two sizes apart.
    m_hub.add(detector.repository, detector.filename, detector_content);
    m_hub.add(hub.repo_id, model.filename, m_content);

    auto const result = commands::models::download_model(m_context, model.id);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_TRUE(m_manager->language_detector_path().has_value());
    EXPECT_TRUE(m_manager->get_model_info(model.id)->is_downloaded);
    EXPECT_FALSE(m_manager->get_model_info(model.id)->is_downloading);
    // A single completion, under the model's id: the detector fetched on the way is not announced
    // as a download of its own.
    EXPECT_EQ(m_sink->events(::korvid::events::ModelDownloadComplete::name), std::vector<Json> { model.id });

    auto const progress = m_sink->events(::korvid::events::ModelDownloadProgress::name);
    ASSERT_FALSE(progress.empty());
    bool saw_model_part = false;
    for (auto const& report : progress) {
        EXPECT_EQ(report["model_id"], model.id) << "the detector's bytes count under the model";
        // A count beyond the detector's catalog size can only come from the model's own bytes.
        saw_model_part |= report["downloaded"].get<std::uint64_t>() > detector.size;
    }
    EXPECT_GE(progress.front()["total"].get<std::uint64_t>(), detector.size) << "a fixed total of detector and model";
    EXPECT_TRUE(saw_model_part);
    // The model starts at the size the catalog gives for the detector, not at the bytes served for
    // it. The last report is therefore detector.size plus 400,000.
    EXPECT_EQ(progress.back()["downloaded"], detector.size + m_content.size()) << "the model continues after the detector";

    // Already there, detector included: completion at once and no transfer.
    auto const requests = m_hub.server().requests().size();
    ASSERT_TRUE(commands::models::download_model(m_context, model.id));
    EXPECT_EQ(m_hub.server().requests().size(), requests);
    // A hub model that is already present is announced as complete again, in contrast to the
    // built-in model above, for which a repeated call stays silent.
    EXPECT_EQ(m_sink->count(::korvid::events::ModelDownloadComplete::name), 2u);
}

TEST_F(ModelDownload, LanguageDetectorCommand)
{
    auto const& detector = *catalog::catalog_language_detector();
    m_hub.add(detector.repository, detector.filename, patterned(50'000));
    ASSERT_TRUE(commands::models::download_language_detector(m_context));
    EXPECT_TRUE(m_manager->language_detector_path().has_value());
    // Fetched on its own, the detector reports under its own id; as part of a model download it
    // reports under the model's id.
    EXPECT_EQ(m_sink->events(::korvid::events::ModelDownloadComplete::name), std::vector<Json> { kLanguageDetectorId });
    for (auto const& report : m_sink->events(::korvid::events::ModelDownloadProgress::name))
        EXPECT_EQ(report["model_id"], kLanguageDetectorId);

    // Present: answered at once, still announced.
    auto const requests = m_hub.server().requests().size();
    ASSERT_TRUE(commands::models::download_language_detector(m_context));
    EXPECT_EQ(m_hub.server().requests().size(), requests);
    EXPECT_EQ(m_sink->count(::korvid::events::ModelDownloadComplete::name), 2u);
}

TEST(MirrorList, JoinsTheBaseRepositoryRevisionAndFile)
{
    // The parts are joined with slashes in the order base, repository, revision, file; digest and
    // size are carried over unchanged.
    auto const mirrors = build_mirror_list("https://m.example", "org/repo", "v1", "f.gguf", "ab", 7);
    ASSERT_EQ(mirrors.size(), 1u);
    EXPECT_EQ(mirrors[0].url, "https://m.example/org/repo/v1/f.gguf");
    EXPECT_EQ(mirrors[0].sha256, "ab");
    EXPECT_EQ(mirrors[0].size, 7u);
}

// Needs no server or downloader: deletion works on the folders alone.
class ModelDeletion : public model::testing_support::ModelManagerTest {};

TEST_F(ModelDeletion, CacheBlobsGoOnlyWhenNoOtherSnapshotUsesThem)
{
    auto const& entry = catalog_entry("Parakeet Unified English 0.6B");
    auto const repo = repo_of(entry);
    auto const filename = entry.default_file()->filename;
    auto const link = put_in_hub(repo, "rev1", filename, "GGUF");
    // The link holds the blob's path as put_in_hub wrote it, so the value read back serves both as
    // the target of a second link and for the check that the blob is gone.
    auto const blob = fs::read_symlink(link);
    auto const other = hub_repository_dir(hub_dir(), repo) / "snapshots" / "rev2" / filename;
    fs::create_directories(other.parent_path());
    fs::create_symlink(blob, other);
    // Created after both links exist, so its first look at the cache finds the model downloaded.
    auto const manager = create();
    ASSERT_TRUE(manager);

    // Two snapshots share the blob: both links are candidates, so the blob goes with the first.
    ASSERT_TRUE(manager->delete_model(entry.id));
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(other)));
    EXPECT_FALSE(fs::exists(blob));
    EXPECT_EQ(m_sink->events(::korvid::events::ModelDeleted::name), std::vector<Json> { entry.id });

    // A blob that a snapshot of another file still names stays.
    auto const again = put_in_hub(repo, "rev1", filename, "GGUF");
    // Another file name in the same snapshot, so this link does not belong to the model being
    // deleted.
    auto const foreign = hub_repository_dir(hub_dir(), repo) / "snapshots" / "rev1" / "copy-of.gguf";
    fs::create_symlink(fs::read_symlink(again), foreign);
    // The manager is not refreshed after the file is put back: deletion goes by what is on disk
    // and not by an earlier mark.
    ASSERT_TRUE(manager->delete_model(entry.id));
    EXPECT_FALSE(fs::exists(fs::symlink_status(again)));
    // Here exists is meant to follow the link: it is true only while the blob is still there.
    EXPECT_TRUE(fs::exists(foreign)) << "the other snapshot entry still resolves";
}

TEST_F(ModelDeletion, RetiredFolderThatIsALinkLeavesItsTarget)
{
    auto const outside = m_dir / "elsewhere";
    testing::write_file(outside / "keep.onnx", "precious");
    fs::create_directory_symlink(outside, m_models / "moonshine-base");
    auto const manager = create();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->delete_retired_model("moonshine-base"));
    // Checks the link itself, since a followed link would report on the folder outside. The next
    // line then shows that the target kept its content.
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_models / "moonshine-base")));
    EXPECT_EQ(testing::read_file(outside / "keep.onnx"), "precious");
}

}
}
