#include "shortcut/vesko_keys.hpp"

#include "audio_toolkit/text/unicode.hpp"
#include "notices/notice_store.hpp"
#include "shortcut/handler.hpp"
#include "shortcut/keys_up.hpp"
#include "utils/logging.hpp"
#include "vesko-keys/manager/hotkey_manager.hpp"

#include <map>

namespace korvid::shortcut {

using namespace vesko::keys;

namespace {

// Binding id to key text, for every binding whose own combination another program holds.
using TakenBindings = std::map<std::string, std::string>;

// Registers the binding; the value says whether another program holds its combination.
Result<bool> serve_register(HotkeyManager& manager, std::map<std::string, HotkeyId>& binding_to_id,
    std::map<HotkeyId, std::pair<std::string, std::string>>& id_to_binding, ManagerCommand::Register const& command)
{
    auto parsed = parse_hotkey(command.hotkey);
    if (!parsed)
        return Error::format("Failed to parse hotkey '{}': {}", command.hotkey, parsed.error().message());
    auto id = manager.register_hotkey(*parsed);
    if (!id)
        return Error::format("Failed to register hotkey: {}", id.error().message());
    binding_to_id[command.binding_id] = *id;
    id_to_binding[*id] = { command.binding_id, command.hotkey };
    log::debug(kVeskoKeysLogTarget, "Registered vesko-keys shortcut: {} -> {}", command.binding_id, debug_text(*parsed));
    if (!manager.is_taken(*parsed))
        return false;
    if (command.refuse_taken) {
        (void)manager.unregister(*id);
        binding_to_id.erase(command.binding_id);
        id_to_binding.erase(*id);
        return Error::format("'{}' is taken by another program, often the window manager, which would "
                             "receive it too. Choose another shortcut.",
            command.hotkey);
    }
    log::warn(kVeskoKeysLogTarget,
        "Shortcut '{}' ({}) is taken by another program, often the window manager: it still works, but that "
        "program receives it too. Choose another shortcut or free it there.",
        command.hotkey, command.binding_id);
    return true;
}

// One notice names every taken combination; it goes once no registered binding's is taken.
void publish_taken(ShortcutApp& app, TakenBindings const& taken)
{
    if (!app.notices)
        return;
    using namespace notices;
    if (taken.empty()) {
        app.notices->clear(NoticeSource::Shortcut, NoticeCodeFilter::only(NoticeCode::ShortcutTaken));
        return;
    }
    std::string detail;
    for (auto const& [id, keys] : taken)
        detail += (detail.empty() ? "" : ", ") + keys;
    app.notices->raise_notice(Notice { NoticeCode::ShortcutTaken, NoticeLevel::Warning, NoticeSource::Shortcut, detail });
}

void serve_unregister(HotkeyManager& manager, std::map<std::string, HotkeyId>& binding_to_id,
    std::map<HotkeyId, std::pair<std::string, std::string>>& id_to_binding, ManagerCommand::Unregister& command)
{
    auto found = binding_to_id.find(command.binding_id);
    if (found == binding_to_id.end()) {
        command.reply.send(Result<void> {});
        return;
    }
    auto const id = found->second;
    binding_to_id.erase(found);
    if (auto removed = manager.unregister(id); !removed) {
        command.reply.send(Error::format("Failed to unregister hotkey: {}", removed.error().message()));
        return;
    }
    id_to_binding.erase(id);
    log::debug(kVeskoKeysLogTarget, "Unregistered vesko-keys shortcut: {}", command.binding_id);
    command.reply.send(Result<void> {});
}

void manager_thread(ShortcutApp& app, CommandChannel::Receiver commands, std::unique_ptr<HotkeyManager> manager)
{
    log::info(kVeskoKeysLogTarget, "vesko-keys manager thread started");
    std::map<std::string, HotkeyId> binding_to_id;
    std::map<HotkeyId, std::pair<std::string, std::string>> id_to_binding;
    // The suspension around a key recording unregisters and registers everything again, and
    // must not make the notice go and come back: only other unregistrations forget a binding.
    TakenBindings taken;
    for (;;) {
        while (auto event = manager->try_recv()) {
            auto found = id_to_binding.find(event->id);
            if (found == id_to_binding.end())
                continue;
            bool const pressed = event->state == HotkeyState::Pressed;
            auto const& [binding_id, hotkey] = found->second;
            log::debug(kVeskoKeysLogTarget, "vesko-keys event: binding={}, hotkey={}, state={}", binding_id, hotkey,
                pressed ? "Pressed" : "Released");
            handle_shortcut_event(app, binding_id, hotkey, pressed, event->at);
        }
        // Asleep until a command comes, or the library's wake for new hotkey events.
        utils::ChannelStatus status;
        auto command = commands.recv(&status);
        if (!command) {
            log::info(kVeskoKeysLogTarget, "Command channel disconnected, shutting down");
            break;
        }
        if (auto* reg = std::get_if<ManagerCommand::Register>(&command->command)) {
            auto registered = serve_register(*manager, binding_to_id, id_to_binding, *reg);
            if (registered) {
                auto const before = taken;
                if (*registered)
                    taken[reg->binding_id] = reg->hotkey;
                else
                    taken.erase(reg->binding_id);
                // Before the reply, so the notice is up when the registration returns.
                if (taken != before)
                    publish_taken(app, taken);
            }
            reg->reply.send(registered ? Result<void> {} : Result<void>(registered.error()));
        } else if (auto* unreg = std::get_if<ManagerCommand::Unregister>(&command->command)) {
            if (!unreg->suspending && taken.erase(unreg->binding_id) > 0)
                publish_taken(app, taken);
            serve_unregister(*manager, binding_to_id, id_to_binding, *unreg);
        } else if (std::holds_alternative<ManagerCommand::Shutdown>(command->command)) {
            log::info(kVeskoKeysLogTarget, "vesko-keys manager thread shutting down");
            break;
        }
    }
    log::info(kVeskoKeysLogTarget, "vesko-keys manager thread stopped");
    manager.reset();
    publish_held_keys(std::nullopt); // no key state is known any more
    commands.release();
}

// The program's listener: $DISPLAY, and logind's session and power changes when a system bus
// answers.
ListenerOptions default_listener_options()
{
    ListenerOptions options;
    options.session_watcher = logind_session_watcher();
    return options;
}

Result<void> send_command(VeskoKeysState& state, ManagerCommand command, ManagerReply::Receiver reply, bool registering)
{
    {
        auto sender = state.command_sender.lock();
        if (!sender)
            return Error("Failed to lock command_sender");
        if (!(*sender)->send(std::move(command)))
            return Error(registering ? "Failed to send register command" : "Failed to send unregister command");
    }
    auto answer = reply.receive();
    if (!answer)
        return Error(registering ? "Failed to receive register response" : "Failed to receive unregister response");
    return std::move(*answer);
}

}

VeskoKeysState::~VeskoKeysState()
{
    recording_generation->fetch_add(1);
    recording_mode_active = false;
    bool const shutdown_sent = [&] {
        auto sender = command_sender.lock();
        if (!sender)
            return false;
        (*sender)->send(ManagerCommand { ManagerCommand::Shutdown {} });
        return true;
    }();
    auto thread = manager_thread.lock();
    if (!thread || !**thread || !(**thread)->joinable())
        return;
    // Without a Shutdown the thread would never end: leave it rather than hang the teardown.
    if (shutdown_sent)
        (**thread)->join();
    else
        (**thread)->detach();
}

std::shared_ptr<VeskoKeysState> vesko_keys::state(ShortcutApp& app)
{
    return app.vesko_keys_state.with_locked([](auto const& state) { return state; });
}

Result<void> vesko_keys::init_shortcuts(ShortcutApp& app)
{
    auto [sender, receiver] = CommandChannel::make();
    auto options = app.key_hook_options ? app.key_hook_options() : default_listener_options();
    // The keys the user holds go to the output's wait; the output's own keys are ignored.
    options.held_keys_changed = [](HeldKeys const& held) { publish_held_keys(held); };
    if (!options.own_xtest_keys)
        options.own_xtest_keys = own_xtest_keys();
    if (!options.injecting_at)
        options.injecting_at = injecting_at;
    // The manager thread sleeps on its command channel; the library wakes it through it.
    auto wake = sender;
    auto manager = HotkeyManager::create(std::move(options),
        [wake] { wake.send(ManagerCommand { ManagerCommand::EventsWaiting {} }); });
    if (!manager) {
        return Error::format("Failed to create HotkeyManager: {}", manager.error().message());
    }
    // The wake sender lives in the manager's event thread; it must not keep the command channel
    // open once the state is gone, which the Shutdown command takes care of.
    auto listener = (*manager)->listener();
    auto state = std::make_shared<VeskoKeysState>(std::move(sender));
    (*state->manager_thread.lock())->emplace(
        [&app, commands = std::move(receiver), manager = std::move(*manager)]() mutable {
            // A failure ends only this thread; callers then see their commands go unanswered.
            try {
                manager_thread(app, std::move(commands), std::move(manager));
            } catch (std::exception const& failure) {
                log::error(kVeskoKeysLogTarget, "vesko-keys manager thread failed: {}", failure.what());
            }
        });

    auto const defaults = settings::get_default_settings().bindings;
    auto const stored = app.read_settings();
    for (auto const& [id, default_binding] : defaults) {
        if (id == "cancel" || (id == "transcribe_with_post_process" && !stored.post_process_enabled))
            continue;
        auto found = stored.bindings.find(id);
        auto const& binding = found != stored.bindings.end() ? found->second : default_binding;
        if (auto result = register_shortcut(*state, binding); !result)
            log::error(kVeskoKeysLogTarget, "Failed to register vesko-keys shortcut {} during init: {}", id,
                result.error().message());
    }
    app.vesko_keys_state.with_locked([&](auto& slot) {
        if (slot)
            return;
        slot = std::move(state);
        set_keyboard_grab_end([listener] {
            auto running = listener.lock();
            return !running || running->end_keyboard_grab();
        });
    });
    state.reset(); // a state that lost the race is torn down here
    log::info(kVeskoKeysLogTarget, "vesko-keys shortcuts initialized");
    return {};
}

Result<void> vesko_keys::register_shortcut(VeskoKeysState& state, settings::ShortcutBinding const& binding, bool refuse_taken)
{
    auto [reply, answer] = ManagerReply::make();
    return send_command(state,
        ManagerCommand { ManagerCommand::Register { binding.id, binding.current_binding, std::move(reply), refuse_taken } },
        std::move(answer), true);
}

Result<void> vesko_keys::unregister_shortcut(ShortcutApp& app, settings::ShortcutBinding binding, bool suspending)
{
    auto found = state(app);
    if (!found)
        return Error("VeskoKeysState not initialized");
    auto [reply, answer] = ManagerReply::make();
    return send_command(
        *found, ManagerCommand { ManagerCommand::Unregister { binding.id, std::move(reply), suspending } }, std::move(answer), false);
}

Result<void> vesko_keys::validate_shortcut(std::string_view text)
{
    if (audio_toolkit::text::trim_white_space(text).empty())
        return Error("Shortcut cannot be empty");
    if (auto parsed = parse_hotkey(text); !parsed)
        return Error::format("Invalid shortcut for VeskoKeys: {}", parsed.error().message());
    return {};
}

}
