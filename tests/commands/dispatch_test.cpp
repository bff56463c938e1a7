/*
 * Exercises the command dispatcher from the caller's side: which names it knows, how it refuses a
 * call, how it decodes arguments, and which thread runs a command body. Tests that need the real
 * commands use the fixture's dispatcher, often through its call and refusal helpers, and read the
 * stored settings back to see what a call changed. Tests that need a body of their own build a
 * local CommandDispatcher from hand-made entries, always under a described name unless the refusal
 * of an undescribed one is the point. Answers arrive through a callback that may run on another
 * thread, so promises and futures carry them back to the test.
 */
#include "command_fixture.hpp"

#include "lib/interface/commands.hpp"
#include "support/log_capture.hpp"

#include <set>
#include <thread>

namespace korvid::commands::testing {
namespace {

using Dispatch = CommandFixture;

TEST_F(Dispatch, EveryCommandIsRegisteredOnceUnderAnExactName)
{
    auto const names = dispatcher->names();
    EXPECT_EQ(names.size(), kCommandCount);
    // A set drops duplicates, so an equal size proves that no name is registered twice.
    std::set<std::string_view> const unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    for (auto name : names) {
        EXPECT_GE(name.size(), 9u) << name;
        EXPECT_LE(name.size(), 42u) << name;
        // No command has 10 or 41 letters. NamesMatchExactly relies on these two gaps inside the 9
        // to 42 range, so a new command of either length fails here.
        EXPECT_NE(name.size(), 10u) << name;
        EXPECT_NE(name.size(), 41u) << name;
    }
    // Pins both ends of the registration order; the whole order is compared with the descriptions
    // further down.
    EXPECT_EQ(names.front(), "change_binding");
    EXPECT_EQ(names.back(), "request_remote_desktop_permission");
}

TEST_F(Dispatch, NamesMatchExactly)
{
    struct Case {
        std::string name;
    };
    // Near misses: wrong letter case, a trailing space, a missing last letter, nothing at all, two
    // lengths inside the valid range that no command uses, and one far beyond the longest name.
    Case const cases[] = { { "Get_app_settings" }, { "get_app_settings " }, { "get_app_setting" }, { "" },
        { std::string(10, 'a') }, { std::string(41, 'a') }, { std::string(200, 'x') } };
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.name), "Command " + c.name + " not found") << c.name;
    // For an unknown name invoke_handler returns false and must leave the callback alone, so the
    // callback fails the test if it runs.
    EXPECT_FALSE(dispatcher->invoke_handler({ "Get_app_settings", nullptr, "main" }, [](Result<Json>) { FAIL(); }));
}

TEST_F(Dispatch, ArgumentErrorsNameTheKeyAndTheCommand)
{
    struct Case {
        char const* name;
        Json arguments;
        char const* expected;
    };
    // Null and an empty object both count as no arguments and give the same text. Decoding follows
    // the declared order: with only a bad `limit`, the absent optional `cursor` passes and `limit`
    // is named, while an array instead of a map already fails at `cursor`.
    Case const cases[] = {
        { "set_log_level", nullptr,
            "invalid args `level` for command `set_log_level`: command set_log_level missing required key level" },
        { "set_log_level", Json::object(),
            "invalid args `level` for command `set_log_level`: command set_log_level missing required key level" },
        { "change_audio_feedback_setting", { { "enabled", "yes" } },
            "invalid args `enabled` for command `change_audio_feedback_setting`: invalid type: string \"yes\", expected a boolean" },
        { "change_hold_threshold_ms_setting", { { "ms", -5 } },
            "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value: integer `-5`, expected u64" },
        // Only the first failing argument of two is reported.
        { "change_post_process_model_setting", { { "model", 3 } },
            "invalid args `providerId` for command `change_post_process_model_setting`: command "
            "change_post_process_model_setting missing required key providerId" },
        // Null is a type mismatch for a required argument.
        { "toggle_history_entry_saved", { { "id", nullptr } },
            "invalid args `id` for command `toggle_history_entry_saved`: invalid type: null, expected i64" },
        { "get_history_entries", { { "limit", 1.5 } },
            "invalid args `limit` for command `get_history_entries`: invalid type: floating point `1.5`, expected usize" },
        { "get_history_entries", Json::array({ 1 }),
            "invalid args `cursor` for command `get_history_entries`: invalid type: sequence, expected a map" },
    };
    // Taken before the refused calls and compared afterwards: a call whose arguments fail to
    // decode must not reach the settings file.
    auto const before = stored_file();
    for (auto const& c : cases)
        EXPECT_EQ(refusal(c.name, c.arguments), c.expected) << c.name << " " << c.arguments.dump();
    EXPECT_EQ(stored_file(), before);
}

TEST_F(Dispatch, UndeclaredKeysAreIgnoredAndNullEqualsAbsent)
{
    ASSERT_TRUE(call("change_audio_feedback_setting", { { "enabled", false }, { "surplus", 1 } }));
    EXPECT_FALSE(stored().audio_feedback);
    // A device is stored first so that the null in the next call has something to clear; otherwise
    // the empty result would prove nothing.
    ASSERT_TRUE(call("change_transcribe_gpu_device", { { "device", "vulkan:0" } }));
    ASSERT_TRUE(call("change_transcribe_gpu_device", { { "device", nullptr } }));
    EXPECT_EQ(stored().transcribe_gpu_device, std::nullopt);
    EXPECT_TRUE(call("get_history_entries", { { "cursor", nullptr }, { "limit", nullptr } }));
}

TEST_F(Dispatch, WindowsCallOnlyWhatTheirPagesNeed)
{
    EXPECT_TRUE(call("get_app_settings", nullptr, "recording_overlay"));
    EXPECT_TRUE(call("korvid_toggle_mic_mute", nullptr, "recording_overlay"));
    (void)call("korvid_toggle_mic_mute", nullptr, "recording_overlay");
    // The name is known and its arguments are optional, so the window label alone causes this
    // refusal.
    EXPECT_EQ(refusal("get_history_entries", nullptr, "recording_overlay"),
        "Command get_history_entries is not allowed from window recording_overlay");
    // The argument is valid here, which leaves the unknown window as the only reason to refuse.
    // The flag read afterwards shows that the body did not run.
    EXPECT_EQ(refusal("change_debug_mode_setting", { { "enabled", true } }, "stranger"),
        "Command change_debug_mode_setting is not allowed from window stranger");
    EXPECT_FALSE(stored().debug_mode);
    // An unknown name stays unknown whoever asks.
    EXPECT_EQ(refusal("no_such_command", nullptr, "recording_overlay"), "Command no_such_command not found");
}

TEST_F(Dispatch, AsynchronousCommandsAnswerFromTheirTask)
{
    auto const caller = std::this_thread::get_id();
    // Declared outside the callback, which holds it by reference and sets it from the task's
    // thread; waiting on the future keeps this scope alive until then.
    std::promise<std::thread::id> answered_on;
    dispatcher->handle({ "get_history_entries", Json::object(), "main" },
        [&](Result<Json>) { answered_on.set_value(std::this_thread::get_id()); });
    auto future = answered_on.get_future();
    // The 30 seconds are only a ceiling for a slow machine; the wait ends as soon as the answer is
    // there.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(future.get(), caller);

    // Needs no promise: a synchronous command answers before handle returns. If it answered later,
    // the optional would still be empty and the comparison below would fail.
    std::optional<std::thread::id> sync_thread;
    dispatcher->handle({ "is_portable", nullptr, "main" }, [&](Result<Json>) { sync_thread = std::this_thread::get_id(); });
    EXPECT_EQ(sync_thread, caller);
}

TEST_F(Dispatch, MissingStateAndMissingSubsystemsAnswerClearly)
{
    // The name is registered and the call is allowed, but the fixture provides no transcription
    // manager. The refusal names the absent field, unlike the "not found" text of an unknown name.
    EXPECT_EQ(refusal("get_model_load_status"),
        "state not managed for field `transcriptionManager` on command `get_model_load_status`. You must call "
        "`.manage()` before using this command");
    EXPECT_EQ(refusal("retry_history_entry_transcription", { { "id", 1 } }),
        "state not managed for field `jobs` on command `retry_history_entry_transcription`. You must call `.manage()` "
        "before using this command");
    EXPECT_EQ(refusal("initialize_shortcuts"),
        "Command initialize_shortcuts is not available: global shortcuts are not part of this build");
    // Arguments still decode first.
    EXPECT_EQ(refusal("korvid_set_translucency", { { "translucency", "glass" } }).rfind("invalid args `translucency`", 0), 0u);
}

TEST_F(Dispatch, AnExceptionInABodyBecomesItsAnswer)
{
    std::vector<CommandEntry> entries;
    // The exception's text takes the place of `{}` in the entry's last field, so "boom" becomes
    // "audio task join failed: boom". The entry borrows a described name because the constructor
    // rejects others.
    entries.push_back({ "get_available_microphones",
        [](Invocation const&) -> Result<Json> { throw std::runtime_error("boom"); }, true, "audio task join failed: {}" });
    CommandDispatcher local(std::move(entries));
    std::promise<Result<Json>> promise;
    local.handle({ "get_available_microphones", nullptr, "main" }, [&](Result<Json> r) { promise.set_value(std::move(r)); });
    auto result = promise.get_future().get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "audio task join failed: boom");
}

TEST_F(Dispatch, TheCommandListAndItsExecutionComeFromTheDescriptions)
{
    auto const& described = interface::describe_commands();
    std::vector<std::string_view> described_names;
    for (auto const& command : described)
        described_names.push_back(command.name);
    // Compares two sequences, so a different order fails as well as a missing or extra name.
    EXPECT_EQ(dispatcher->names(), described_names);

    std::size_t synchronous = 0;
    for (auto const& command : described) {
        auto const execution = dispatcher->execution(command.name);
        // Stops before the empty optional would be dereferenced on the next line.
        ASSERT_TRUE(execution) << command.name;
        // A Deferred command is still synchronous in its description; only the place where its
        // body runs differs. Both kinds must therefore match a description that is not async.
        bool const for_the_page_synchronous = *execution == Execution::Synchronous || *execution == Execution::Deferred;
        EXPECT_EQ(for_the_page_synchronous, !command.is_async) << command.name;
        synchronous += for_the_page_synchronous;
    }
    // The bool adds 1 or 0 per command. The fixed total makes adding a synchronous command, or
    // changing one to async, fail until this number is updated too.
    EXPECT_EQ(synchronous, 119u);
    // Bodies that wait on a lock or a child process never run on the delivering (main) thread.
    for (auto name : { "korvid_local_llm_status", "korvid_local_llm_delete", "open_recordings_folder", "open_log_dir",
             "open_app_data_dir", "korvid_open_training_dir", "cancel_operation", "open_models_folder",
             "korvid_storage_status" })
        EXPECT_EQ(dispatcher->execution(name), Execution::Deferred) << name;
    // The slow bodies never hold a task thread.
    for (auto name : { "change_vad_backend_setting", "get_available_accelerators", "update_microphone_mode",
             "get_available_microphones", "set_selected_microphone", "get_available_output_devices",
             "get_microphone_channels", "set_selected_channel", "change_airpods_mode_setting", "transcribe_file",
             "delete_model", "rescan_local_models", "korvid_local_llm_download", "fetch_post_process_models",
             "korvid_test_cleanup", "korvid_training_import_history" })
        EXPECT_EQ(dispatcher->execution(name), Execution::Blocking) << name;

    // A body for a name without a description cannot be registered.
    auto const body = [](Invocation const&) -> Result<Json> { return Json(nullptr); };
    std::vector<CommandEntry> unknown;
    unknown.push_back({ "undescribed_command", body });
    // The refusal comes at construction, so a dispatcher holding such an entry never comes into
    // being.
    EXPECT_THROW(CommandDispatcher(std::move(unknown)), std::logic_error);
}

TEST_F(Dispatch, ADeferredBodyLeavesTheDeliveringThreadFreeAndAnswersWhenDone)
{
    // A synchronous command whose body waits, as the local model's status waits for the worker lock.
    std::mutex held;
    // Locked before the command is sent, so the body is certain to block on its own lock until the
    // test lets go.
    std::unique_lock hold(held);
    std::vector<CommandEntry> entries;
    entries.push_back({ "korvid_local_llm_status", [&](Invocation const&) -> Result<Json> {
                           std::lock_guard wait(held);
                           return Json("status");
                       }, true });
    CommandDispatcher local(std::move(entries));
    // Must be checked before the call. If the body ran on this thread, it would lock a mutex this
    // thread already holds, and the test could hang instead of failing.
    ASSERT_EQ(local.execution("korvid_local_llm_status"), Execution::Deferred);
    std::promise<Result<Json>> promise;
    auto answer = promise.get_future();
    // Returns while the body still waits: the page's thread is not held.
    local.handle({ "korvid_local_llm_status", nullptr, "main" }, [&](Result<Json> r) { promise.set_value(std::move(r)); });
    // A zero wait only asks whether the answer is there. It cannot be, whatever the timing,
    // because the body needs the mutex held here.
    EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    hold.unlock();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(answer.get().value(), Json("status"));
}

}
}
