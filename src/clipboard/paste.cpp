#include "clipboard/paste.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/input.hpp"
#include "korvid/clipboard_snapshot/clipboard_snapshot.hpp"
#include "paste_tx/paste_tx.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "settings/enum_names.hpp"
#include "settings/settings_store.hpp"
#include "utils/logging.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace korvid::clipboard {

using settings::PasteMethod;
using Integrity = platform::focus::ForegroundIntegrity;

namespace {

constexpr char kUtilsLogTarget[] = "korvid_app_lib::utils";
constexpr auto kAutoSubmitPause = std::chrono::milliseconds(50);

std::mutex g_paste_lock;

std::string integrity_debug(Integrity value)
{
    switch (value.kind) {
    case Integrity::Kind::Level:
        return fmt::format("Level({})", value.level);
    case Integrity::Kind::Denied:
        return "Denied";
    case Integrity::Kind::Unknown:
        break;
    }
    return "Unknown";
}

std::string optional_debug(std::optional<std::uint32_t> value)
{
    return value ? fmt::format("Some({})", *value) : "None";
}

bool is_clipboard_method(PasteMethod method)
{
    return method == PasteMethod::CtrlV || method == PasteMethod::ShiftInsert || method == PasteMethod::CtrlShiftV;
}

void sleep_ms(std::uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// What the legacy paste keeps before it writes: a snapshot, or else the text it could read.
struct PreviousClipboard {
    std::optional<clipboard_snapshot::ClipboardSnapshot> snapshot;
    std::optional<std::string> text;
};

Result<void> legacy_clipboard_paste(std::string const& text, PasteMethod method, settings::AppSettings const& s,
    TextOutput const& app)
{
    if (!app.clipboard)
        return Error("Failed to write to clipboard: the clipboard is not available");
    PreviousClipboard previous;
    previous.snapshot = clipboard_snapshot::capture(app);
    if (!previous.snapshot) {
        if (auto kept = app.clipboard->read_text(); kept && !kept->empty())
            previous.text = std::move(kept).value();
    }

    platform::clipboard::ClipboardOffer offer;
    offer.formats = privacy_formats();
    offer.render_text = [text] { return text; };
    if (!app.clipboard->own(std::move(offer)))
        TRY(write_text_via_plugin(app, text));

    sleep_ms(s.paste_delay_ms);
    auto chord = input::run_input_on_main_thread(*app.main_thread,
        [app, method](input::Reply reply) { input::send_paste_chord(app, method, std::move(reply)); });
    sleep_ms(s.paste_delay_after_ms);

    if (previous.snapshot)
        clipboard_snapshot::restore(app, std::move(*previous.snapshot));
    else if (previous.text)
        (void)write_text_via_plugin(app, std::move(*previous.text));
    else
        (void)app.clipboard->clear();
    return chord;
}

// The reliable transaction, or the legacy paste when it cannot run. True in `finished` when the
// transaction ran (it then presses the auto-submit key and finishes the clipboard itself).
Result<void> clipboard_paste(std::string const& text, PasteMethod method, settings::AppSettings const& s,
    TextOutput const& app, bool& finished)
{
    if (s.reliable_paste) {
        auto reliable = input::run_input_on_main_thread(*app.main_thread, [&](input::Reply reply) {
            paste_tx::reliable_paste({ app, text, s.auto_submit,
                s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard, s.auto_submit_key, method,
                std::move(reply) });
        });
        if (reliable) {
            finished = true;
            return {};
        }
        log::warn(kLogTarget, "Reliable paste unavailable ({}); falling back to legacy paste", reliable.error().message());
    }
    return legacy_clipboard_paste(text, method, s, app);
}

Result<void> deliver(std::string const& text, settings::AppSettings const& s, TextOutput const& app, bool& finished)
{
    switch (s.paste_method) {
    case PasteMethod::None:
        log::info(kLogTarget, "PasteMethod::None selected - skipping paste action");
        return {};
    case PasteMethod::Direct:
        return input::run_input_on_main_thread(*app.main_thread,
            [&](input::Reply reply) { input::type_text(app, text, std::move(reply)); });
    case PasteMethod::ExternalScript: {
        if (!s.external_script_path || s.external_script_path->empty())
            return Error("External script path is not configured");
        log::info(kLogTarget, "Pasting via external script: {}", *s.external_script_path);
        return run_external_script(*s.external_script_path, text);
    }
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV:
        return clipboard_paste(text, s.paste_method, s, app, finished);
    }
    return {};
}

// Reads and drops the child's output, so the script sees a sink that never fills.
void discard_output(platform::process::SpawnedChild& child, std::chrono::steady_clock::time_point deadline)
{
    platform::process::Fd* streams[] = { &child.stdout_read, &child.stderr_read };
    for (;;) {
        pollfd waiting[2];
        int count = 0;
        for (auto* stream : streams)
            if (*stream)
                waiting[count++] = { stream->get(), POLLIN, 0 };
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (count == 0 || left.count() <= 0)
            return;
        if (::poll(waiting, static_cast<nfds_t>(count), static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (!(waiting[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buffer[4096];
            if (::read(waiting[i].fd, buffer, sizeof buffer) > 0)
                continue;
            for (auto* stream : streams)
                if (stream->get() == waiting[i].fd)
                    stream->reset();
        }
    }
}

}

bool is_elevated(Integrity foreground, std::optional<std::uint32_t> own)
{
    switch (foreground.kind) {
    case Integrity::Kind::Level:
        return own && foreground.level > *own;
    case Integrity::Kind::Denied:
        return true;
    case Integrity::Kind::Unknown:
        break;
    }
    return false;
}

Integrity foreground_integrity(TextOutput const& app, std::optional<std::uint32_t>* own_out)
{
    if (!app.integrity)
        return {};
    auto const own = app.integrity->own_level();
    auto const foreground = app.integrity->foreground();
    log::debug(kUtilsLogTarget, "Integrity levels: foreground {}, Vesko {}", integrity_debug(foreground), optional_debug(own));
    if (own_out)
        *own_out = own;
    return foreground;
}

Result<void> run_external_script(std::string const& path, std::string const& text, std::chrono::milliseconds timeout)
{
    auto const failed = [&](std::string const& reason) {
        return Error::format("Failed to execute external script '{}': {}", path, reason);
    };
    // Whoever could change the script would run code as the user with every transcript.
    if (auto usable = platform::system::check_trusted_program(path); !usable)
        return failed(usable.error().message());
    auto spawned = platform::process::spawn({ path, { text }, {} });
    if (!spawned)
        return failed(spawned.error().message());
    auto& child = spawned.value();
    child.stdin_write.reset();
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    discard_output(child, deadline);
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = child.child->wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        child.child->kill();
        child.child->wait_for(std::chrono::seconds(5));
        return failed(fmt::format("it did not finish within {} ms", timeout.count()));
    }
    if (status->signaled)
        return Error::format("External script '{}' failed with exit code {}", path,
            platform::process::describe_signal(status->value));
    if (status->value != 0)
        return Error::format("External script '{}' failed with exit code Some({})", path, status->value);
    return {};
}

Result<PasteOutcome> paste_text(std::string text, TextOutput const& app)
{
    std::lock_guard lock(g_paste_lock);
    auto const s = settings::get_settings(*app.settings);
    auto const method = s.paste_method;

    bool elevated = false;
    if (is_clipboard_method(method) || method == PasteMethod::Direct) {
        std::optional<std::uint32_t> own;
        auto const foreground = foreground_integrity(app, &own);
        elevated = is_elevated(foreground, own);
    }
    if (s.append_trailing_space)
        text += ' ';
    log::info(kLogTarget, "Using paste method: {}, delay before: {}ms, delay after: {}ms", settings::debug_name(method),
        s.paste_delay_ms, s.paste_delay_after_ms);

    bool transaction_finished = false;
    auto result = deliver(text, s, app, transaction_finished);

    if (result && method != PasteMethod::None && s.auto_submit && !transaction_finished) {
        std::this_thread::sleep_for(kAutoSubmitPause);
        auto submitted = input::run_input_on_main_thread(*app.main_thread,
            [&](input::Reply reply) { input::run_auto_submit(app, s.auto_submit_key, std::move(reply)); });
        if (!submitted)
            log::warn(kLogTarget, "Paste succeeded, but auto-submit failed: {}", submitted.error().message());
    }
    if (result && s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard && !transaction_finished)
        result = write_text_via_plugin(app, text);

    if (elevated) {
        if (!result)
            log::warn(kLogTarget, "Paste into an elevated window failed: {}", result.error().message());
        return PasteOutcome { true };
    }
    if (!result)
        return std::move(result).error();
    return PasteOutcome { false };
}

}
