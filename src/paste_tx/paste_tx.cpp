#include "paste_tx/paste_tx.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/input.hpp"
#include "korvid/clipboard_snapshot/clipboard_snapshot.hpp"
#include "settings/enum_names.hpp"
#include "utils/logging.hpp"
#include "utils/thread_name.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace korvid::paste_tx {

namespace {

using Clock = std::chrono::steady_clock;
using Reply = utils::OneShot<Result<void>>::Sender;

// How long a settling paste's auto-submit key waits for the keys: on a busy machine the
// paste's own chord may still hold them when the target's reads have gone quiet.
constexpr auto kAutoSubmitLockWait = std::chrono::milliseconds(2000);

struct Progress {
    std::vector<Clock::time_point> reads;
    Clock::time_point published_at;
    std::optional<Clock::time_point> chord_sent_at;
    bool chord_failed { false };
    std::optional<Error> chord_error;
    bool ownership_lost { false };
    bool settled { false };
    bool auto_submitted { false };
    bool first_read_logged { false };

    bool read_after_chord() const
    {
        return chord_sent_at
            && std::any_of(reads.begin(), reads.end(), [&](auto read) { return read >= *chord_sent_at; });
    }
};

struct PasteTransaction {
    clipboard::TextOutput app;
    std::string text;
    bool auto_submit;
    bool copy_to_clipboard;
    settings::AutoSubmitKey auto_submit_key;
    PasteTxTimings timings;
    std::vector<platform::input::KeySym> held_modifiers;
    std::function<std::optional<bool>()> answer_to_question;

    std::mutex progress_lock;
    Progress progress;
    std::mutex snapshot_lock;
    clipboard_snapshot::ClipboardSnapshot snapshot;
    std::mutex sequence_lock;
    std::uint32_t sequence_number { 0 };
    // Held while the clipboard is given back; `finished` once it has been.
    std::mutex finish_lock;
    bool finished { false };
    std::optional<utils::OneShot<PasteTxSettled>::Sender> settled;
};

using Transaction = std::shared_ptr<PasteTransaction>;

std::mutex g_active_lock;
Transaction g_active;

std::uint32_t sequence_of(PasteTransaction& tx)
{
    std::lock_guard lock(tx.sequence_lock);
    return tx.sequence_number;
}

void auto_submit(PasteTransaction& tx, std::chrono::milliseconds wait_for_keys)
{
    {
        std::lock_guard lock(tx.progress_lock);
        if (tx.progress.auto_submitted)
            return;
        tx.progress.auto_submitted = true;
    }
    if (!tx.app.input)
        return;
    auto attempt = tx.app.input->try_lock(wait_for_keys);
    if (!attempt)
        return;
    if (!attempt->has_value()) {
        log::warn(kLogTarget, "[reliable-paste] skipping auto-submit: input state busy");
        return;
    }
    // A newer paste that came while this one waited has put its own text in the target: the
    // key would submit that.
    if (wait_for_keys.count() > 0) {
        std::lock_guard lock(g_active_lock);
        if (g_active.get() != &tx) {
            log::info(kLogTarget, "[reliable-paste] skipping auto-submit: a newer paste came meanwhile");
            return;
        }
    }
    // A modifier the user still holds would change the key (Ctrl+Enter for Enter).
    platform::input::OutputScope scope(***attempt, tx.held_modifiers);
    (void)clipboard::input::send_auto_submit_key(***attempt, tx.auto_submit_key);
}

void restore_previous_clipboard(PasteTransaction& tx)
{
    clipboard_snapshot::ClipboardSnapshot snapshot;
    {
        std::lock_guard lock(tx.snapshot_lock);
        snapshot = std::move(tx.snapshot);
        tx.snapshot = {};
    }
    if (!clipboard_snapshot::write_back(*tx.app.clipboard, std::move(snapshot))) {
        log::warn(kLogTarget, "[reliable-paste] could not open clipboard to restore");
        return;
    }
    log::info(kLogTarget, "[reliable-paste] restored previous clipboard");
}

// A transcript nobody read stays on the clipboard in place of the user's content: given back,
// it would be lost, with the paste reported as done.
bool leave_unread_transcript(PasteTransaction& tx)
{
    if (!tx.app.clipboard->write_text(tx.text)) {
        log::warn(kLogTarget, "[reliable-paste] could not open clipboard to leave the unread transcript");
        return false;
    }
    log::warn(kLogTarget, "[reliable-paste] the transcript was not read; it is left on the clipboard in place of the user's content");
    return true;
}

void finish_clipboard(PasteTransaction& tx)
{
    if (!tx.copy_to_clipboard) {
        restore_previous_clipboard(tx);
        return;
    }
    if (!tx.app.clipboard->write_text(tx.text)) {
        log::warn(kLogTarget, "[reliable-paste] could not open clipboard to leave transcript");
        return;
    }
    log::info(kLogTarget, "[reliable-paste] left transcript on clipboard as plain text");
}

// A newer transaction ends the one before it before taking its own snapshot, so the snapshot
// holds the user's content and not the previous transcript.
// The clipboard of a transaction is finished once: by its own settling or by the next paste that
// supersedes it, whichever comes first. A second finish would find the snapshot already given
// back and clear the clipboard; the lock is held through the finishing, so a superseding paste
// takes its snapshot only after the older one's clipboard is back.
// `finish` gives the clipboard back and returns whether the unread transcript was left on it;
// the outcome goes to the waiting paste entry.
template<typename Finish>
void finish_once(PasteTransaction& tx, Finish&& finish, bool held_back = false)
{
    std::lock_guard lock(tx.finish_lock);
    if (tx.finished)
        return;
    tx.finished = true;
    PasteTxSettled outcome;
    outcome.left_on_clipboard = finish();
    outcome.held_back = held_back;
    {
        std::lock_guard progress(tx.progress_lock);
        outcome.read = tx.progress.read_after_chord();
        outcome.chord_error = tx.progress.chord_error;
    }
    if (tx.settled)
        tx.settled->send(std::move(outcome));
    tx.settled.reset();
}

// The clipboard at the end of a transaction that still owns it: the user's content back (or
// the transcript as plain text) once the target read it; an unread transcript stays there,
// unless the chord never went out and nothing waits for it.
bool finish_owned(PasteTransaction& tx, bool read_after_chord, bool chord_failed)
{
    if (read_after_chord || chord_failed) {
        finish_clipboard(tx);
        return false;
    }
    return leave_unread_transcript(tx);
}

void supersede_active()
{
    Transaction older;
    {
        std::lock_guard lock(g_active_lock);
        older = std::move(g_active);
        g_active.reset();
    }
    if (!older)
        return;
    bool read_after_chord = false;
    {
        std::lock_guard lock(older->progress_lock);
        older->progress.settled = true;
        read_after_chord = older->progress.read_after_chord();
    }
    // The newer paste holds the keys until this thread has published its text: no wait.
    if (older->auto_submit && read_after_chord)
        auto_submit(*older, std::chrono::milliseconds(0));
    // The newer paste brings its own text: the user's content goes back first, so that the
    // newer snapshot holds it and not an older transcript.
    finish_once(*older, [&] {
        if (sequence_of(*older) == older->app.clipboard->sequence_number())
            finish_clipboard(*older);
        return false;
    });
}

bool settle_due(PasteTransaction& tx, Clock::time_point now)
{
    std::lock_guard lock(tx.progress_lock);
    auto& p = tx.progress;
    if (p.settled || p.ownership_lost)
        return p.settled = true;
    if (p.chord_sent_at && !p.reads.empty() && p.reads.back() >= *p.chord_sent_at
        && now - p.reads.back() >= tx.timings.reads_quiet)
        return p.settled = true;
    auto const elapsed = now - p.published_at;
    if (elapsed >= (p.chord_failed ? tx.timings.failed_chord_timeout : tx.timings.no_read_timeout))
        return p.settled = true;
    return false;
}

// Reads gone quiet prove the paste done only once the target has also answered a ping sent
// after them, with no read meanwhile: a target may read the text more than once for one paste,
// the later read a while after the first on a loaded machine (Chromium reads it twice). A target
// that takes no part in the ping, or does not answer, is left at the quiet reads.
void wait_for_the_last_read(PasteTransaction& tx)
{
    auto const bound = Clock::now() + tx.timings.no_read_timeout;
    auto const last_read = [&] {
        std::lock_guard lock(tx.progress_lock);
        return tx.progress.reads.back();
    };
    while (Clock::now() < bound) {
        auto const asked = Clock::now();
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - asked);
        if (clipboard::input::target_caught_up(tx.app, left) != true || last_read() < asked)
            return;
        while (Clock::now() < bound && Clock::now() - last_read() < tx.timings.reads_quiet)
            std::this_thread::sleep_for(tx.timings.tick);
    }
}

void settle(Transaction const& tx)
{
    bool read_after_chord = false, chord_failed = false, ownership_lost = false;
    {
        std::lock_guard lock(tx->progress_lock);
        read_after_chord = tx->progress.read_after_chord();
        chord_failed = tx->progress.chord_failed;
        ownership_lost = tx->progress.ownership_lost;
    }
    if (read_after_chord && !ownership_lost) {
        wait_for_the_last_read(*tx);
        std::lock_guard lock(tx->progress_lock);
        ownership_lost = tx->progress.ownership_lost;
    }
    if (ownership_lost) {
        log::info(kLogTarget, "[reliable-paste] settling: clipboard ownership lost");
        if (tx->auto_submit && read_after_chord)
            auto_submit(*tx, kAutoSubmitLockWait);
    } else if (read_after_chord) {
        log::info(kLogTarget, "[reliable-paste] settling: reads went quiet");
        if (tx->auto_submit)
            auto_submit(*tx, kAutoSubmitLockWait);
    } else if (chord_failed) {
        log::info(kLogTarget, "[reliable-paste] settling: chord injection failed, restoring quickly");
    } else {
        log::info(kLogTarget, "[reliable-paste] settling: no read within timeout");
    }
    // The clipboard stays ours while the target's question is open: the target pastes with the
    // time of the key that pasted, and a clipboard given back since is newer than that.
    std::optional<bool> answered;
    if (read_after_chord && tx->answer_to_question)
        answered = tx->answer_to_question();
    finish_once(
        *tx,
        [&] {
            // Unanswered: the text stays for the user to paste by hand.
            if (answered == false)
                return leave_unread_transcript(*tx);
            // Answered: the target took our text over to paste it (xfce4-terminal puts it on
            // the clipboard itself); the user's content goes back over it.
            if (answered == true) {
                finish_clipboard(*tx);
                return false;
            }
            if (!ownership_lost && sequence_of(*tx) == tx->app.clipboard->sequence_number())
                return finish_owned(*tx, read_after_chord, chord_failed);
            log::info(kLogTarget, "[reliable-paste] clipboard changed externally; leaving it untouched");
            return false;
        },
        answered == false);
    std::lock_guard lock(g_active_lock);
    if (g_active == tx)
        g_active.reset();
}

void record_read(std::weak_ptr<PasteTransaction> const& weak)
{
    auto tx = weak.lock();
    if (!tx)
        return;
    auto const now = Clock::now();
    std::lock_guard lock(tx->progress_lock);
    auto& p = tx->progress;
    p.reads.push_back(now);
    if (!p.first_read_logged && p.chord_sent_at && now >= *p.chord_sent_at) {
        p.first_read_logged = true;
        log::info(kReadLogTarget, "[reliable-paste] clipboard read {}ms after chord",
            std::chrono::duration_cast<std::chrono::milliseconds>(now - *p.chord_sent_at).count());
    }
}

Result<void> snapshot_and_publish(Transaction const& tx)
{
    auto& clipboard = *tx->app.clipboard;
    auto formats = clipboard.read_all({ clipboard_snapshot::kMaxFormatBytes });
    if (!formats)
        return Error::format("Clipboard snapshot failed: {}", formats.error().message());
    {
        std::lock_guard lock(tx->snapshot_lock);
        tx->snapshot.formats = std::move(formats).value();
    }
    platform::clipboard::ClipboardOffer offer;
    offer.formats = clipboard::privacy_formats();
    std::weak_ptr<PasteTransaction> weak = tx;
    offer.render_text = [weak] {
        auto held = weak.lock();
        return held ? held->text : std::string();
    };
    offer.on_text_request = [weak] { record_read(weak); };
    // The quiet wait counts from the moment the target has the whole text too.
    offer.on_text_taken = [weak] { record_read(weak); };
    offer.on_lost = [weak] {
        if (auto held = weak.lock()) {
            std::lock_guard lock(held->progress_lock);
            held->progress.ownership_lost = true;
        }
    };
    if (auto published = clipboard.own(std::move(offer)); !published) {
        restore_previous_clipboard(*tx);
        return Error::format("Clipboard publish failed: {}", published.error().message());
    }
    {
        std::lock_guard lock(tx->sequence_lock);
        tx->sequence_number = clipboard.sequence_number();
    }
    {
        std::lock_guard lock(tx->progress_lock);
        tx->progress.published_at = Clock::now();
    }
    std::lock_guard lock(g_active_lock);
    g_active = tx;
    return {};
}

void transaction_thread(Reply published, Transaction tx)
{
    supersede_active();
    if (auto ready = snapshot_and_publish(tx); !ready) {
        published.send(std::move(ready).error());
        return;
    }
    published.send(Result<void> {});
    for (;;) {
        std::this_thread::sleep_for(tx->timings.tick);
        if (settle_due(*tx, Clock::now()))
            break;
    }
    settle(tx);
}

}

void reliable_paste(PasteTxRequest request)
{
    auto locked = clipboard::input::lock_input(request.app);
    if (!locked) {
        request.reply.send(std::move(locked).error());
        return;
    }
    // The input lock is let go before the reply, so the paste thread never finds it held by a
    // transaction that has already answered.
    auto finish = [&](Result<void> result) {
        { auto release = std::move(locked).value(); }
        request.reply.send(std::move(result));
    };
    if (!request.app.clipboard) {
        finish(Error("The clipboard is not available"));
        return;
    }
    // Without a transaction nothing settles: the waiting paste entry sees the sender dropped.
    auto tx = std::make_shared<PasteTransaction>();
    tx->app = request.app;
    tx->text = std::move(request.text);
    tx->auto_submit = request.auto_submit;
    tx->copy_to_clipboard = request.copy_to_clipboard;
    tx->auto_submit_key = request.auto_submit_key;
    tx->timings = request.timings;
    tx->held_modifiers = request.held_modifiers;
    tx->answer_to_question = std::move(request.answer_to_question);
    tx->settled = std::move(request.settled);
    tx->progress.published_at = Clock::now();

    auto [sender, receiver] = utils::OneShot<Result<void>>::make();
    try {
        utils::spawn_named_thread("reliable-paste", [sender = std::move(sender), tx]() mutable {
            transaction_thread(std::move(sender), std::move(tx));
        }).detach();
    } catch (std::system_error const& error) {
        // No thread, no transaction: the paste entry falls back to the ordinary paste.
        finish(Error::format("reliable paste worker could not start: {}", error.what()));
        return;
    }

    auto published = receiver.receive();
    if (!published) {
        finish(Error("reliable paste worker died before publishing"));
        return;
    }
    if (!*published) {
        finish(std::move(*published));
        return;
    }
    log::info(kLogTarget, "[reliable-paste] published transcript (delayed render)");
    {
        std::lock_guard lock(tx->progress_lock);
        tx->progress.chord_sent_at = Clock::now();
    }
    auto chord = clipboard::input::paste_chord(request.method);
    std::optional<platform::input::OutputScope> scope;
    if (chord)
        scope.emplace(**locked, request.held_modifiers);
    auto const sent = chord ? (*chord)(**locked)
                            : Result<void>(Error::format("Invalid paste method for clipboard paste: {}",
                                  settings::debug_name(request.method)));
    if (sent) {
        log::info(kLogTarget, "[reliable-paste] paste chord sent ({})", settings::debug_name(request.method));
    } else {
        {
            std::lock_guard lock(tx->progress_lock);
            tx->progress.chord_failed = true;
            tx->progress.chord_error = sent.error();
        }
        log::error(kLogTarget, "[reliable-paste] failed to send paste chord: {}", sent.error().message());
    }
    scope.reset();
    finish({});
}

bool transaction_active()
{
    std::lock_guard lock(g_active_lock);
    return g_active != nullptr;
}

}
