// The last stage of a dictation, on the thread "paste": back to the start window, the paste,
// the latency line, the notices, the tray and overlay, and "transcription-complete-event".

#include "actions/pipeline.hpp"

#include "clipboard/paste.hpp"
#include "korvid/cleanup/provider.hpp"
#include "korvid/focus/focus.hpp"
#include "korvid/local_llm/local_llm.hpp"
#include "shortcut/keys_up.hpp"
#include "settings/settings.hpp"
#include "transcription_coordinator/coordinator.hpp"
#include "llm_client/llm_client.hpp"
#include "utils/file.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

#include <algorithm>
#include <array>
#include <fstream>

namespace korvid::actions {

namespace coordinator = transcription_coordinator;
using notices::Notice;
using notices::NoticeCode;
using notices::NoticeLevel;
using notices::NoticeSource;
using Clock = std::chrono::steady_clock;

namespace {

std::uint64_t ms_since(Instant since)
{
    auto const elapsed = Clock::now() - since;
    if (elapsed < Clock::duration::zero())
        return 0;
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}

namespace {

// What the user is told of a language model's answer that was not used, from the reason the
// clean-up gave (llm_grund). The first row that matches wins: `prefixes` are compared with the
// reason byte for byte; `all` and `any` are looked for in its lower-cased form.
// Unused places of a marker list stay empty.
using Markers = std::array<std::string_view, 4>;
struct FailureDetailRow {
    Markers prefixes;
    Markers all;
    Markers any;
    std::string_view detail;
    bool after_reason { false }; // the detail follows the reason itself
};

FailureDetailRow const kFailureDetails[] = {
    { { local_llm::LOCAL_MODEL_MISSING }, {}, {}, "Das lokale Modell ist noch nicht heruntergeladen. Einstellungen → API." },
    { { cleanup::NO_API_KEY, cleanup::NO_MODEL }, {}, {}, ". Einstellungen → API, oder dort das lokale Modell laden.", true },
    { {}, { "429" }, { "quota", "credits", "exceeded" },
        "Kontingent beim KI-Anbieter aufgebraucht. Unter API ein anderes Modell oder einen anderen Anbieter wählen." },
    { {}, {}, { "billing", "balance", "payment" },
        "Der KI-Anbieter sperrt dein Konto wegen der Abrechnung (offener Betrag). Dort bezahlen oder einen anderen Anbieter wählen." },
    { {}, {}, { "401", "api key not valid", "invalid auth", "invalid api key" }, "API-Schlüssel ungültig. Einstellungen → API." },
};

bool matches(FailureDetailRow const& row, std::string_view reason, std::string_view lowered)
{
    auto const given = [](std::string_view marker) { return !marker.empty(); };
    auto const has = [&](std::string_view part) { return !part.empty() && lowered.find(part) != std::string_view::npos; };
    if (std::any_of(row.prefixes.begin(), row.prefixes.end(), given))
        return std::any_of(row.prefixes.begin(), row.prefixes.end(),
            [&](std::string_view prefix) { return !prefix.empty() && reason.starts_with(prefix); });
    return std::all_of(row.all.begin(), row.all.end(), [&](std::string_view part) { return part.empty() || has(part); })
        && (std::none_of(row.any.begin(), row.any.end(), given) || std::any_of(row.any.begin(), row.any.end(), has));
}

}

std::string post_process_failure_detail(std::string_view reason)
{
    auto const lowered = utils::ascii_lower(reason);
    for (auto const& row : kFailureDetails) {
        if (matches(row, reason, lowered))
            return row.after_reason ? std::string(reason) + std::string(row.detail) : std::string(row.detail);
    }
    return llm_client::cut_to_characters(reason, 160);
}

void write_latency_line(DictationApp const& app, cleanup::LatencyLogEntry const& entry)
{
    if (!app.read_settings().korvid.latency_log || !app.data_folder)
        return;
    try {
        auto const line = cleanup::to_json(entry).dump() + "\n";
        utils::create_private_file(*app.data_folder / kLatencyLogFile);
        std::ofstream file(*app.data_folder / kLatencyLogFile, std::ios::binary | std::ios::app);
        file << line;
    } catch (...) {
        // The log is a convenience: the dictation goes on without its line.
    }
}

namespace {

// Back to the window the dictation began in, the paste, and back to where the user was.
Result<clipboard::PasteOutcome> paste_in_start_window(PasteHandOver const& hand_over)
{
    auto const& app = *hand_over.dictation.app;
    // No injected key before the user's hands are off the shortcut (the key input marks its own
    // keys for the key hook). A modifier still down after the bound is let go for the output
    // and put back after it.
    auto const keys_up = shortcut::wait_for_shortcut_release();
    if (!app.output.windows || !app.output.settings)
        return Error("no text output");
    focus::return_to_start_window(app.output);
    auto pasted = clipboard::paste_text(hand_over.text, app.output, keys_up.held_keysyms);
    focus::return_after_paste(app.output);
    return pasted;
}

// A text that did not land stays where the user can take it: in the history when it is there
// as it was meant, else on the clipboard.
DictationEnd failed_delivery(PasteHandOver const& hand_over, clipboard::FailedDelivery failed)
{
    auto const& app = *hand_over.dictation.app;
    failed.in_history = hand_over.text_in_history;
    if (!failed.on_clipboard && !hand_over.text_in_history && app.output.clipboard)
        failed.on_clipboard = static_cast<bool>(clipboard::leave_on_clipboard(app.output, hand_over.text));
    return DictationEnd::failed(
        Notice { NoticeCode::PasteFailed, NoticeLevel::Error, NoticeSource::Dictation, clipboard::failed_delivery_detail(failed) });
}

DictationEnd pasted(PasteHandOver& hand_over)
{
    log::debug(kLogTarget, "Text pasted successfully in {}", coordinator::duration_text(Clock::now() - hand_over.handed_over_at));
    if (hand_over.latency) {
        hand_over.latency->einfuegen_ms = ms_since(hand_over.handed_over_at);
        hand_over.latency->gesamt_ms = ms_since(hand_over.dictation.stopped_at);
        write_latency_line(*hand_over.dictation.app, *hand_over.latency);
    }
    if (!hand_over.llm_failed)
        return DictationEnd::typed();
    std::optional<std::string> detail;
    if (hand_over.latency && hand_over.latency->llm_grund)
        detail = post_process_failure_detail(*hand_over.latency->llm_grund);
    return DictationEnd::typed(Notice { NoticeCode::PostProcessFailed, NoticeLevel::Warning, NoticeSource::Dictation, detail });
}

DictationEnd deliver(PasteHandOver& hand_over)
{
    if (!hand_over.dictation.current())
        return DictationEnd::cancelled("Transcription operation cancelled before paste");
    auto const outcome = paste_in_start_window(hand_over);
    if (!outcome) {
        log::error(kLogTarget, "Failed to paste transcription: {}", outcome.error().message());
        clipboard::FailedDelivery failed;
        failed.reason = outcome.error().kind<clipboard::PasteFailure>();
        failed.error = outcome.error().message();
        return failed_delivery(hand_over, failed);
    }
    if (outcome->elevated)
        return DictationEnd::failed(Notice { NoticeCode::PasteBlockedElevated, NoticeLevel::Error, NoticeSource::Dictation, std::nullopt });
    if (!outcome->confirmed) {
        // The chord went out but the target never took the text; it is left on the clipboard,
        // so the user can paste it by hand.
        if (outcome->held_back)
            log::warn(kLogTarget, "Paste not confirmed: the application held the text back");
        else
            log::warn(kLogTarget, "Paste not confirmed: the application never read the text");
        clipboard::FailedDelivery failed;
        failed.not_read = !outcome->held_back;
        failed.held_back = outcome->held_back;
        failed.on_clipboard = outcome->left_on_clipboard;
        return failed_delivery(hand_over, failed);
    }
    return pasted(hand_over);
}

// A paste that throws fails like any other, instead of ending the process with its thread.
DictationEnd deliver_or_fail(PasteHandOver& hand_over)
{
    clipboard::FailedDelivery failed;
    try {
        return deliver(hand_over);
    } catch (std::exception const& error) {
        failed.error = error.what();
    } catch (...) {
        failed.error = "unknown failure";
    }
    log::error(kLogTarget, "Failed to paste transcription: {}", failed.error);
    return failed_delivery(hand_over, failed);
}

}

void finish_transcription_action(PasteHandOver hand_over)
{
    auto end = deliver_or_fail(hand_over);
    finish(hand_over.dictation, std::move(end));
}

}
