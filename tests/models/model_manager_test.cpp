/*
 * Checks how the model manager builds its list and keeps it in step with the disk. Creation
 * combines the built-in and catalog models with files found in the models folder and the hub
 * cache, copies a shipped model and settles the selection. Later refreshes, rescans, path lookups
 * and the folder watch correct the list. Many tests therefore write files, create a manager,
 * change the disk and then compare list, settings and events before and after.
 */
#include "model_manager_fixture.hpp"
#include "events/event_names.hpp"

#include "catalog/catalog.hpp"
#include "support/eventually.hpp"

namespace korvid::managers::model {
namespace {

using testing::GgufWriter;
using testing_support::ModelManagerTest;
namespace fs = std::filesystem;

// The folders are empty, so the list holds nothing beyond the known models. Ranked positions count
// from 1 while the list counts from 0, so position 1 is compared with the first element.
TEST_F(ModelManagerTest, StartsWithBuiltInsAndEveryCatalogSpeechModel)
{
    auto const manager = create();
    ASSERT_TRUE(manager);
    auto const models = manager->get_available_models();
    EXPECT_EQ(models.size(), 5u + catalog_speech_models().size());

    // Built afresh from the public endpoint and the pinned digests. The comparison covers whole
    // entries, so it also proves that discovery has changed nothing in them.
    for (auto const& builtin : builtin_models(kPublicHubEndpoint, pinned_builtin_digests())) {
        auto const info = manager->get_model_info(builtin.id);
        ASSERT_TRUE(info.has_value()) << builtin.id;
        EXPECT_EQ(*info, builtin);
        if (builtin.id == "medium" || builtin.id == "breeze-asr")
            EXPECT_EQ(info->source, ModelSource(LocalSource {})) << "no download source is known";
        else
            EXPECT_EQ(std::get<UrlSource>(info->source).url,
                "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/" + info->filename);
        EXPECT_EQ(info->supported_languages.size(), 100u);
    }
    for (auto const& entry : catalog_speech_models()) {
        // Counted over the list, since a lookup by id would not reveal a duplicate.
        auto const count = std::count_if(models.begin(), models.end(), [&](auto const& m) { return m.id == entry.id; });
        EXPECT_EQ(count, 1) << entry.id;
        auto const info = manager->get_model_info(entry.id);
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->name, entry.name);
        // The id of a hub model is its repository, a slash and the file name; other tests build
        // the ids of further quantizations the same way.
        EXPECT_EQ(info->id, repo_of(entry) + "/" + info->filename);
        EXPECT_FALSE(info->is_downloaded);
    }

    // The ten ranked models lead the list in their positions.
    for (std::uint32_t position = 1; position <= 10; ++position)
        EXPECT_EQ(catalog_position(models[position - 1].id), position);
    EXPECT_EQ(manager->get_model_info("nope"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(m_models));
}

TEST_F(ModelManagerTest, FailsWithoutADataFolderAndCreatesTheModelsFolder)
{
    auto failing = options();
    // The manager passes the callback's message on behind a prefix of its own.
    failing.app_data_dir = []() -> Result<fs::path> { return Error("unknown path"); };
    auto const result = ModelManager::create(*m_store, m_sink, failing);
    ASSERT_TRUE(result.is_error());
    EXPECT_EQ(result.error().message(), "Failed to get app data dir: unknown path");

    // Removes the parent as well, so creation has to make both levels of folders.
    fs::remove_all(m_data);
    ASSERT_TRUE(create());
    EXPECT_TRUE(fs::is_directory(m_models));
}

TEST_F(ModelManagerTest, DiscoversModelFilesInTheModelsFolder)
{
    // Carries no name in its header, so the name comes from the file: "My_Model-v2" becomes "My
    // Model V2", with separators turned into spaces and words capitalised.
    GgufWriter()
        .add_string_array("general.languages", { "en", "de" })
        .add_bool("stt.capability.streaming", true)
        .write(m_models / "My_Model-v2.gguf");
    testing::write_file(m_models / "whisper-tiny.bin", "ggml");
    // A name in the header wins over the file name, without its surrounding spaces. A name of
    // nothing but spaces, as in the next file, counts as missing.
    GgufWriter().add_string("general.name", "  Fancy Model  ").write(m_models / "fancy.gguf");
    GgufWriter().add_string("general.name", "   ").write(m_models / "blank-name.gguf");
    // A file whose header cannot be read is still listed, as a custom model.
    testing::write_file(m_models / "broken.gguf", "not gguf");
    // A hidden file, a foreign extension, an extension in capitals and a folder that merely looks
    // like a model file: none of them may add an entry.
    for (auto const* ignored : { ".hidden.gguf", "notes.txt", "model.GGUF", "x.gguf/inner.bin" })
        testing::write_file(m_models / ignored, "x");
    // This file and the two after it belong to known entries: a built-in model, the language
    // detector and another quantization of a catalog model. They must not turn into custom models.
    testing::write_file(m_models / "ggml-small.bin", "ggml");
    testing::write_file(m_models / catalog::catalog_language_detector()->filename, "GGUF");
    testing::write_file(m_models / "parakeet-unified-en-0.6b-Q4_K_M.gguf", "GGUF");

    auto const manager = create();
    ASSERT_TRUE(manager);

    auto const custom = manager->get_model_info("My_Model-v2");
    ASSERT_TRUE(custom.has_value());
    EXPECT_EQ(custom->name, "My Model V2");
    EXPECT_EQ(custom->description, "Not officially supported");
    EXPECT_EQ(custom->source, ModelSource(LocalSource {}));
    EXPECT_EQ(custom->supported_languages, (std::vector<std::string> { "en", "de" }));
    // Two languages in the header make the language selectable; streaming comes from its own flag.
    EXPECT_TRUE(custom->supports_language_selection && custom->supports_streaming);
    EXPECT_TRUE(custom->is_custom && custom->is_downloaded);

    auto const tiny = manager->get_model_info("whisper-tiny");
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->name, "Whisper Tiny");
    EXPECT_TRUE(tiny->supported_languages.empty());
    // Without a readable header no ability is assumed.
    EXPECT_FALSE(tiny->supports_streaming || tiny->supports_translation || tiny->supports_language_detection);

    EXPECT_EQ(manager->get_model_info("fancy")->name, "Fancy Model");
    EXPECT_EQ(manager->get_model_info("blank-name")->name, "Blank Name");
    EXPECT_TRUE(manager->get_model_info("broken")->is_custom);
    for (auto const* absent : { ".hidden", "notes", "model", "x", "ggml-small", "lang-id-voxlingua107-ecapa-F16" })
        EXPECT_FALSE(manager->get_model_info(absent).has_value()) << absent;
    EXPECT_TRUE(manager->get_model_info("small")->is_downloaded);

    auto const& parakeet = catalog_entry("Parakeet Unified English 0.6B");
    // Found by its repository and file name: the entry takes description and scores from the
    // catalog model and adds the quantization to its name.
    auto const quant = manager->get_model_info(repo_of(parakeet) + "/parakeet-unified-en-0.6b-Q4_K_M.gguf");
    ASSERT_TRUE(quant.has_value());
    EXPECT_EQ(quant->name, "Parakeet Unified English 0.6B (Q4_K_M)");
    EXPECT_EQ(quant->description, parakeet.description);
    EXPECT_FLOAT_EQ(quant->accuracy_score, parakeet.accuracy_score);
    EXPECT_TRUE(quant->is_downloaded && quant->supports_streaming);
    EXPECT_FALSE(quant->is_custom);

    // A second discovery on the same registry adds nothing.
    ModelRegistry registry;
    // Works on a copy of the list, so the discovery steps can be called directly without touching
    // the manager.
    for (auto const& info : manager->get_available_models())
        registry.emplace(info.id, info);
    auto const before = registry.size();
    ASSERT_TRUE(ModelManager::discover_custom_models(m_models, registry));
    ModelManager::discover_hf_cache_models(manager->hub_cache_dirs(), registry);
    EXPECT_EQ(registry.size(), before);
}

TEST_F(ModelManagerTest, DiscoversSpeechModelsInTheHubCache)
{
    // The architecture in the header decides whether a cached file of an unknown repository is a
    // speech model. The next two files fail that test, one with a different architecture and one
    // with none.
    auto const speech = GgufWriter().add_string("general.architecture", "whisper").add_string("general.name", " Speech ").bytes();
    put_in_hub("acme/speech-gguf", "abc123", "speech-q8.gguf", speech);
    put_in_hub("acme/speech-gguf", "abc123", "vad.gguf", GgufWriter().add_string("general.architecture", "silero_vad").bytes());
    put_in_hub("acme/speech-gguf", "abc123", "plain.gguf", GgufWriter().add_string("general.name", "x").bytes());
    // The content would qualify, but the folder is that of a dataset and not of a model
    // repository.
    testing::write_file(hub_dir() / "datasets--acme--x" / "snapshots" / "s" / "data.gguf", speech);
    auto const& turbo = catalog_entry("Whisper Large v3 Turbo");
    // The first is the model's default file, the second another quantization. Neither has a
    // readable architecture, yet both are accepted because the repository is in the catalog.
    put_in_hub(repo_of(turbo), "main-commit", "whisper-large-v3-turbo-Q8_0.gguf", "GGUF");
    put_in_hub(repo_of(turbo), "main-commit", "whisper-large-v3-turbo-F16.gguf", "GGUF");

    auto const manager = create();
    ASSERT_TRUE(manager);
    auto const found = manager->get_model_info("acme/speech-gguf/speech-q8.gguf");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->name, "Speech");
    EXPECT_EQ(found->description, "From Hugging Face cache: acme/speech-gguf");
    // The revision is the name of the snapshot folder in which the file was found.
    EXPECT_EQ(found->source, ModelSource(HuggingFaceSource { "acme/speech-gguf", "abc123" }));
    EXPECT_TRUE(found->is_downloaded);
    EXPECT_FALSE(found->is_custom);
    EXPECT_FALSE(manager->get_model_info("acme/speech-gguf/vad.gguf").has_value());
    EXPECT_FALSE(manager->get_model_info("acme/speech-gguf/plain.gguf").has_value());
    // The two additions are the unknown speech model and the F16 file; the default file belongs to
    // an entry already counted.
    EXPECT_EQ(manager->get_available_models().size(), 5u + catalog_speech_models().size() + 2);

    auto const f16 = manager->get_model_info(repo_of(turbo) + "/whisper-large-v3-turbo-F16.gguf");
    ASSERT_TRUE(f16.has_value());
    EXPECT_EQ(f16->name, "Whisper Large v3 Turbo (F16)");
    // The default file in the cache stays the seeded entry, found downloaded by the refresh.
    auto const main_entry = manager->get_model_info(turbo.id);
    EXPECT_EQ(main_entry->name, "Whisper Large v3 Turbo");
    EXPECT_TRUE(main_entry->is_downloaded);
}

TEST_F(ModelManagerTest, CopiesTheShippedModelOnceAndNeverOverwrites)
{
    // A missing shipped file is no error, so creation succeeds and simply leaves the folder
    // without the model.
    ASSERT_TRUE(create());
    EXPECT_FALSE(fs::exists(m_models / "ggml-small.bin")); // not shipped in this build: start goes on

    testing::write_file(m_resources / "resources/models/ggml-small.bin", "shipped");
    auto const manager = create();
    ASSERT_TRUE(manager);
    EXPECT_EQ(testing::read_file(m_models / "ggml-small.bin"), "shipped");
    EXPECT_TRUE(manager->get_model_info("small")->is_downloaded);
    // Nothing but the model may be left, so a temporary file used for copying would be noticed
    // here.
    for (auto const& entry : fs::directory_iterator(m_models))
        EXPECT_EQ(entry.path().filename(), "ggml-small.bin");

    // An existing file wins over the shipped one on every later start, whatever its content.
    testing::write_file(m_models / "ggml-small.bin", "the user's own");
    ASSERT_TRUE(create());
    EXPECT_EQ(testing::read_file(m_models / "ggml-small.bin"), "the user's own");
}

TEST_F(ModelManagerTest, ResolvesModelFilesWithTheirErrors)
{
    auto const& parakeet = catalog_entry("Parakeet Unified English 0.6B");
    // The hub model lives in the cache, while the other files lie in the models folder, two of
    // them with a partial file beside the complete one.
    auto const hub_file = put_in_hub(repo_of(parakeet), "r1", parakeet.default_file()->filename, "GGUF");
    testing::write_file(m_models / "ggml-small.bin", "ggml");
    testing::write_file(m_models / "whisper-medium-q4_1.bin", "ggml");
    testing::write_file(m_models / "whisper-medium-q4_1.bin.partial", "gg");
    testing::write_file(m_models / "mine.bin", "ggml");
    auto const& canary = catalog_entry("Canary 180M Flash");
    testing::write_file(m_models / canary.default_file()->filename, "GGUF");
    testing::write_file(m_models / (canary.default_file()->filename + ".partial"), "GG");
    auto const manager = create();
    ASSERT_TRUE(manager);

    // The path of the snapshot link is returned, not that of the blob behind it.
    EXPECT_EQ(manager->get_model_path(parakeet.id).value(), hub_file);
    EXPECT_EQ(manager->get_model_path("small").value(), m_models / "ggml-small.bin");
    // A hub model found in the models folder resolves there; its leftover partial file goes.
    EXPECT_EQ(manager->get_model_path(canary.id).value(), m_models / canary.default_file()->filename);
    EXPECT_FALSE(fs::exists(m_models / (canary.default_file()->filename + ".partial")));

    struct Case {
        std::string id;
        std::string error;
    };
    // "turbo" has no file at all. "medium" has a complete file, but the partial file beside it
    // makes a built-in model count as incomplete, whereas for the hub model above the leftover is
    // just removed.
    Case const cases[] = {
        { "unknown", "Model not found: unknown" },
        { "turbo", "Model not available: turbo" },
        { "medium", "Model file is incomplete: medium" },
    };
    for (auto const& c : cases) {
        auto const path = manager->get_model_path(c.id);
        ASSERT_TRUE(path.is_error()) << c.id;
        EXPECT_EQ(path.error().message(), c.error);
    }
    // Marks the model as downloading without a transfer; its file stays on disk, but the path is
    // withheld until the download is ended.
    manager->begin_download("small");
    EXPECT_EQ(manager->get_model_path("small").error().message(), "Model is currently downloading: small");
    manager->end_download("small");
    // "small" has to count as downloaded again for the checks below: a model that does not is
    // answered with "Model not available", as "turbo" was.
    manager->refresh_download_states();

    // Files that went away: a custom model leaves the registry, a catalog model stays unavailable.
    fs::remove(m_models / "mine.bin");
    fs::remove(hub_file);
    fs::remove(m_models / "ggml-small.bin");
    // No refresh has run since the files were removed: the lookup itself notices the loss and
    // corrects the entry.
    EXPECT_EQ(manager->get_model_path("mine").error().message(), "Complete model file not found: mine");
    EXPECT_FALSE(manager->get_model_info("mine").has_value());
    EXPECT_EQ(manager->get_model_path(parakeet.id).error().message(),
        "Complete model file not found in HF cache or models dir: " + parakeet.id);
    EXPECT_FALSE(manager->get_model_info(parakeet.id)->is_downloaded);
    EXPECT_EQ(manager->get_model_path("small").error().message(), "Complete model file not found: small");
    EXPECT_FALSE(manager->get_model_info("small")->is_downloaded);
    // One event for each of the three lookups that found a file gone; the refresh above added
    // none.
    EXPECT_EQ(m_sink->count(::korvid::events::ModelsUpdated::name), 3u);
}

TEST_F(ModelManagerTest, LanguageDetectorPathLooksInTheCacheThenTheModelsFolder)
{
    auto const& detector = *catalog::catalog_language_detector();
    auto const manager = create();
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager->language_detector_path(), std::nullopt);
    testing::write_file(m_models / detector.filename, "GGUF");
    // The path is looked up anew with each call, so the file is found without a refresh.
    EXPECT_EQ(manager->language_detector_path(), m_models / detector.filename);
    auto const cached = put_in_hub(detector.repository, "any", detector.filename, "GGUF");
    // The copy in the models folder is still there, which shows that the cache has precedence.
    EXPECT_EQ(manager->language_detector_path(), cached);
}

TEST_F(ModelManagerTest, RefreshFollowsTheDiskAndDropsVanishedDiscoveries)
{
    auto const& parakeet = catalog_entry("Parakeet Unified English 0.6B");
    // Another quantization of a catalog model: it enters the list by discovery, so it can vanish
    // again, unlike the default entry, which stays.
    auto const quant_name = std::string("parakeet-unified-en-0.6b-Q4_K_M.gguf");
    auto const quant_id = repo_of(parakeet) + "/" + quant_name;
    testing::write_file(m_models / "mine.gguf", "x");
    testing::write_file(m_models / quant_name, "GGUF");
    testing::write_file(m_models / parakeet.default_file()->filename, "GGUF");
    // The size of a partial file is reported with the model it belongs to, here 1,000 bytes for
    // "large".
    testing::write_file(m_models / "ggml-large-v3-q5_0.bin.partial", std::string(1000, 'x'));
    auto const manager = create();
    ASSERT_TRUE(manager);
    EXPECT_TRUE(manager->get_model_info(parakeet.id)->is_downloaded);
    EXPECT_EQ(manager->get_model_info("large")->partial_size, 1000u);
    EXPECT_EQ(manager->get_model_info("small")->partial_size, 0u);

    fs::remove(m_models / "mine.gguf");
    fs::remove(m_models / quant_name);
    fs::remove(m_models / parakeet.default_file()->filename);
    // The file is already gone when the download is marked. The refresh would drop such an entry,
    // but must leave it alone while its download runs.
    manager->begin_download(quant_id);
    manager->refresh_download_states();
    EXPECT_FALSE(manager->get_model_info("mine").has_value());
    EXPECT_FALSE(manager->get_model_info(parakeet.id)->is_downloaded);
    auto const downloading = manager->get_model_info(quant_id);
    ASSERT_TRUE(downloading.has_value());
    EXPECT_TRUE(downloading->is_downloading) << "a refresh leaves a running download marked";

    manager->end_download(quant_id);
    manager->refresh_download_states();
    // With the mark gone the same refresh rule applies again, and the entry disappears.
    EXPECT_FALSE(manager->get_model_info(quant_id).has_value());
}

TEST_F(ModelManagerTest, AutoSelectionClearsWhatIsGoneAndPicksOnceOnboarded)
{
    // Set before creation, since creating a manager already settles the selection: "turbo" has no
    // file, so the choice is cleared.
    change_settings([](auto& s) { s.selected_model = "turbo"; });
    auto const manager = create();
    ASSERT_TRUE(manager);
    EXPECT_EQ(stored_settings().selected_model, "");

    // Nothing downloaded: nothing picked, even after onboarding.
    change_settings([](auto& s) { s.onboarding_completed = true; });
    manager->auto_select_model();
    EXPECT_EQ(stored_settings().selected_model, "");

    // Two downloaded models: the one earlier in display order is picked.
    auto const& canary = catalog_entry("Canary 180M Flash");
    // Both files appear after creation, so the refresh has to come before the selection can see
    // them.
    testing::write_file(m_models / "ggml-small.bin", "ggml");
    testing::write_file(m_models / canary.default_file()->filename, "GGUF");
    manager->refresh_download_states();
    manager->auto_select_model();
    // The catalog model stands before "small" in the list, and that order decides.
    EXPECT_EQ(stored_settings().selected_model, canary.id);
}

TEST_F(ModelManagerTest, AutoSelectionWaitsForOnboardingAndKeepsRetiredModelsOnDisk)
{
    testing::write_file(m_models / "ggml-small.bin", "ggml");
    ASSERT_TRUE(create());
    // A usable model is on disk, yet before onboarding is completed nothing is chosen for the
    // user.
    EXPECT_EQ(stored_settings().selected_model, "");

    struct Case {
        char const* label;
        std::vector<std::string> files;
        std::string expected;
    };
    // A retired model is no longer in the list, so its files decide: a single file or a folder
    // keeps the selection, and without either it is cleared.
    Case const cases[] = {
        { "one of its files", { "giga-am-v3.int8.onnx" }, "gigaam-v3-e2e-ctc" },
        { "as a folder", { "giga-am-v3-int8/model.onnx" }, "gigaam-v3-e2e-ctc" },
        { "none of its files", {}, "" },
    };
    for (auto const& c : cases) {
        // Files of the case before would keep the selection alive, so the folder is emptied and
        // made again.
        fs::remove_all(m_models);
        fs::create_directories(m_models);
        for (auto const& file : c.files)
            testing::write_file(m_models / file, "x");
        change_settings([](auto& s) {
            s.selected_model = "gigaam-v3-e2e-ctc";
            s.onboarding_completed = false;
        });
        // Each creation settles the selection anew, so every case needs its own manager.
        ASSERT_TRUE(create());
        EXPECT_EQ(stored_settings().selected_model, c.expected) << c.label;
    }
}

TEST_F(ModelManagerTest, RescanAddsNewFilesAndKeepsExistingEntries)
{
    auto const manager = create();
    ASSERT_TRUE(manager);
    GgufWriter().add_string("general.name", "Later").write(m_models / "later.gguf");
    put_in_hub("acme/speech-gguf", "abc", "speech.gguf",
        GgufWriter().add_string("general.architecture", "parakeet").bytes());
    // The manager was created before these files existed, and one rescan covers both the models
    // folder and the hub cache.
    manager->rescan_local_models();
    EXPECT_EQ(manager->get_model_info("later")->name, "Later");
    EXPECT_TRUE(manager->get_model_info("acme/speech-gguf/speech.gguf").has_value());
    // Two models were added, but one rescan sends one event.
    EXPECT_EQ(m_sink->count(::korvid::events::ModelsUpdated::name), 1u);

    auto const before = manager->get_available_models();
    // Whole entries are compared, order included, so a second rescan must neither add nor rewrite
    // anything.
    manager->rescan_local_models();
    EXPECT_EQ(manager->get_available_models(), before);
}

// With the window open the models folder is watched: what is copied in, moved in or removed
// there shows in the model list without a rescan request, announced with "models-updated".
TEST_F(ModelManagerTest, TheWatchedModelsFolderFollowsCopiesMovesAndRemovals)
{
    // Created on an empty models folder, so what the cases look for can come only from the watch.
    auto const manager = create();
    ASSERT_TRUE(manager);
    ASSERT_TRUE(manager->watch_models_folder(std::chrono::milliseconds(20)));
    EXPECT_TRUE(manager->watch_models_folder()) << "a second call changes nothing";
    auto const updates = [&] { return m_sink->count(::korvid::events::ModelsUpdated::name); };

    struct Case {
        char const* label;
        std::function<void()> change;
        std::function<bool()> shows;
    };
    auto const outside = m_dir / "elsewhere";
    fs::create_directories(outside);
    // The order matters: the last case removes the file that the first one copied in.
    Case const cases[] = {
        { "a built-in file copied in", [&] { testing::write_file(m_models / "ggml-small.bin", "ggml"); },
            [&] { return manager->get_model_info("small")->is_downloaded; } },
        { "a model file moved in",
            [&] {
                // Written outside and then renamed, so the watched folder sees a finished file
                // arrive in one step, without any write to it there.
                GgufWriter().add_string("general.name", "Moved In").write(outside / "moved.gguf");
                fs::rename(outside / "moved.gguf", m_models / "moved.gguf");
            },
            [&] { return manager->get_model_info("moved").has_value(); } },
        { "a file removed", [&] { fs::remove(m_models / "ggml-small.bin"); },
            [&] { return !manager->get_model_info("small")->is_downloaded; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto const before = updates();
        c.change();
        // The watch works in the background, so the check is repeated until it holds. It asks for
        // a new event and the changed list together, since either alone could come from an earlier
        // state.
        EXPECT_TRUE(testing::eventually([&] { return updates() > before && c.shows(); }));
    }

    // Unfinished downloads and hidden staging files are not models; what they become is.
    auto const before = updates();
    // Both names belong to unfinished files, one a download and one a copy. Only the rename that
    // follows produces a model file.
    testing::write_file(m_models / "ggml-large-v3-q5_0.bin.partial", "half");
    testing::write_file(m_models / ".ggml-large-v3-q5_0.bin.copying", "half");
    fs::rename(m_models / "ggml-large-v3-q5_0.bin.partial", m_models / "ggml-large-v3-q5_0.bin");
    EXPECT_TRUE(testing::eventually([&] { return updates() > before && manager->get_model_info("large")->is_downloaded; }));
    // An exact count: had writing the partial or the hidden file caused a rescan of its own, there
    // would be more than one event.
    EXPECT_EQ(updates(), before + 1) << "one rescan for the finished file";
}

}
}
