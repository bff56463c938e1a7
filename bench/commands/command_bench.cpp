// Dispatch overhead of small commands (name lookup, argument decoding, the reply), and one page
// of 30 history entries from a database of 100,000 through the dispatcher.

#include "credentials/credential_store.hpp"
#include "lib/commands/registration.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/history/sqlite_connection.hpp"
#include "support/temp_dir.hpp"
#include "utils/logging.hpp"

#include <benchmark/benchmark.h>

#include <future>

namespace {

using namespace korvid;

// A temporary data directory with a settings store, a history database and a dispatcher built over
// them. Members are destroyed in reverse order, so the dispatcher, which was given pointers to the
// store and the history, goes first and the directory with the database goes last.
struct World {
    testing::TempDir data;
    std::unique_ptr<settings::SettingsStore> store;
    std::shared_ptr<events::NullEventEmitter> events = std::make_shared<events::NullEventEmitter>();
    std::optional<managers::history::HistoryManager> history;
    std::unique_ptr<commands::CommandDispatcher> dispatcher;

    explicit World(int entries)
    {
        // Log records go to a sink that drops them, so that writing them out does not count in the
        // timings.
        log::set_record_sink([](log::Level, std::string_view, std::string_view) {});
        settings::SettingsEnvironment environment;
        environment.system_languages = { "de-DE" };
        environment.is_catalog_language = [](std::string_view) { return true; };
        store = std::make_unique<settings::SettingsStore>(data.path(),
            std::make_shared<credentials::MemoryCredentialStore>(), environment);
        // The history has to be opened before fill(), which takes the database path from it and
        // inserts into a table it does not create itself.
        history.emplace(managers::history::HistoryManager::create_in(data.path(),
            managers::history::HistorySettings::from_store(*store), *events).value());
        fill(entries);
        commands::CommandServices services;
        // The services get raw pointers to the store and the history, and the lambdas below
        // capture this, so a World must stay where it was built.
        services.settings = store.get();
        services.events = events;
        services.history = &*history;
        services.app_data_dir = [this]() -> Result<std::filesystem::path> { return data.path(); };
        services.log_dir = [this]() -> Result<std::filesystem::path> { return data / "logs"; };
        services.open_path = [](std::filesystem::path const&) -> Result<void> { return {}; };
        dispatcher = commands::make_command_dispatcher(std::move(services));
    }

    // Inserts the rows over a second connection in one transaction; a commit for each of 100,000
    // rows would make set-up very slow. Row i gets the timestamp 1700000000 + i, so the entries
    // lie one second apart in insertion order.
    void fill(int entries)
    {
        if (entries == 0)
            return;
        auto connection = managers::history::Connection::open(history->database_path()).value();
        (void)connection.execute_batch("BEGIN");
        auto insert = connection.prepare("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                         "transcription_text) VALUES (?1, ?2, 0, ?3, ?4)").value();
        for (int i = 0; i < entries; ++i) {
            (void)insert.bind(1, std::string_view("korvid-" + std::to_string(i) + ".wav"));
            (void)insert.bind(2, std::int64_t { 1700000000 + i });
            (void)insert.bind(3, std::string_view("Dictation"));
            (void)insert.bind(4, std::string_view("Some dictated text of an ordinary length, a sentence or two."));
            (void)insert.run();
            // SQLite wants a statement reset after it has run before new values can be bound for
            // the next row.
            insert.reset();
        }
        (void)connection.execute_batch("COMMIT");
    }
};

// Times handle() on a World with no history rows. Nothing waits for the reply here, so the figure
// covers the whole exchange just for commands that answer before handle() returns; others need the
// promise used in history_page().
void dispatch_sync(benchmark::State& state, char const* name, Json const& arguments)
{
    World world(0);
    std::size_t answered = 0;
    for (auto _ : state) {
        world.dispatcher->handle({ name, arguments, "main" }, [&](Result<Json> result) {
            // A value adds 1 and an error adds 2, so an error reply does not fail the run: 1,000
            // of them give 2000.
            answered += result.has_value() ? 1 : 2;
            benchmark::DoNotOptimize(result);
        });
    }
    benchmark::DoNotOptimize(answered);
}

// A command whose body is a constant: what remains is the dispatch itself.
void BM_DispatchNoArguments(benchmark::State& state) { dispatch_sync(state, "check_apple_intelligence_available", nullptr); }
BENCHMARK(BM_DispatchNoArguments);

// One boolean argument decoded, an error text answered; no store is touched.
void BM_DispatchOneArgument(benchmark::State& state)
{
    dispatch_sync(state, "change_update_checks_setting", Json::parse(R"({"enabled":true})"));
}
BENCHMARK(BM_DispatchOneArgument);

// Nothing checks that the name is unknown; if a command were registered under it, this would time
// that command instead.
void BM_DispatchUnknownName(benchmark::State& state) { dispatch_sync(state, "get_app_setting", nullptr); }
BENCHMARK(BM_DispatchUnknownName);

// For scale: a small command whose body reads the whole settings record.
void BM_GetKeyboardImplementation(benchmark::State& state) { dispatch_sync(state, "get_keyboard_implementation", nullptr); }
BENCHMARK(BM_GetKeyboardImplementation);

void history_page(benchmark::State& state, bool with_cursor)
{
    // Static, so the 100,000 rows are written once and shared by both page cases and by the
    // repeated calls the library makes to settle its iteration count.
    static World world(100000);
    // The cursor is half the row count given to World above; change the two together to keep the
    // page in the middle.
    auto const arguments = with_cursor ? Json::parse(R"({"cursor":50000,"limit":30})") : Json::parse(R"({"limit":30})");
    for (auto _ : state) {
        // A promise can be fulfilled once, so each request needs its own. Waiting on the future
        // also keeps the captured reference valid until the reply has come, whichever thread sends
        // it.
        std::promise<Result<Json>> promise;
        world.dispatcher->handle({ "get_history_entries", arguments, "main" },
            [&](Result<Json> result) { promise.set_value(std::move(result)); });
        auto page = promise.get_future().get();
        if (!page || (*page)["entries"].size() != 30)
            state.SkipWithError("the page is not 30 entries");
        benchmark::DoNotOptimize(page);
    }
}
void BM_HistoryFirstPageOf100k(benchmark::State& state) { history_page(state, false); }
void BM_HistoryMiddlePageOf100k(benchmark::State& state) { history_page(state, true); }
BENCHMARK(BM_HistoryFirstPageOf100k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HistoryMiddlePageOf100k)->Unit(benchmark::kMicrosecond);

}
