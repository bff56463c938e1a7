#include "clipboard/paste.hpp"
#include "clipboard/clipboard.hpp"
#include "clipboard/input.hpp"
#include "korvid/app_context/app_context.hpp"
#include "korvid/clipboard_snapshot/clipboard_snapshot.hpp"
#include "paste_tx/paste_tx.hpp"
#include "platform/process/process.hpp"
#include "platform/system/system.hpp"
#include "settings/enum_names.hpp"
#include "settings/settings_store.hpp"
#include "utils/logging.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace korvid::clipboard {

using settings::PasteMethod;
using Integrity = platform::focus::ForegroundIntegrity;

namespace {

constexpr char kUtilsLogTarget[] = "korvid_app_lib::utils";
constexpr auto kAutoSubmitPause = std::chrono::milliseconds(50);
// How often the paste looks for a question of the target, and how long after a terminal's read.
constexpr auto kQuestionPoll = std::chrono::milliseconds(100);
constexpr auto kQuestionAfterRead = std::chrono::milliseconds(600);
using Clock = std::chrono::steady_clock;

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

// The target's reads of the pasted text. Only reads after the chord count: a clipboard
// manager that looks at every new owner must not pass for the target.
struct TargetReads {
    std::mutex lock;
    std::condition_variable changed;
    bool chord_sent { false };
    Clock::time_point chord_at;
    std::optional<Clock::time_point> first_read;
    std::optional<Clock::time_point> last_read;

    void send_chord()
    {
        std::lock_guard guard(lock);
        chord_sent = true;
        chord_at = Clock::now();
    }

    void record()
    {
        {
            std::lock_guard guard(lock);
            if (!chord_sent)
                return;
            last_read = Clock::now();
            if (!first_read)
                first_read = last_read;
        }
        changed.notify_all();
    }

    // Twice the time the target took to ask the first time, within the bounds.
    std::chrono::milliseconds quiet() const
    {
        auto const pace = std::chrono::duration_cast<std::chrono::milliseconds>(*first_read - chord_at) * 2;
        return std::clamp(pace, kPasteReadsQuiet, kPasteReadsQuietMost);
    }

    // Waits for a read at or after `since` (at most until `bound`), then until the reads have
    // gone quiet, so that a target asking for a second text target still gets the transcript.
    bool wait(Clock::time_point bound, std::optional<Clock::time_point> since = std::nullopt)
    {
        std::unique_lock guard(lock);
        auto const read = [&] { return last_read.has_value() && (!since || *last_read >= *since); };
        if (!changed.wait_until(guard, bound, read))
            return false;
        auto const quiet_for = quiet();
        while (Clock::now() - *last_read < quiet_for)
            changed.wait_until(guard, *last_read + quiet_for);
        return true;
    }

    bool read_since(Clock::time_point since)
    {
        std::lock_guard guard(lock);
        return last_read && *last_read >= since;
    }
};

// A target may read the text more than once for one paste, the later read a while after the
// first on a loaded machine (Chromium reads it twice): reads gone quiet for a moment do not
// prove the paste done. The clipboard goes back once the target has also answered a ping sent
// after its reads, with no read meanwhile; a target that takes no part in the ping gets a while
// more for another read instead; one that does not answer by `bound` is left at the quiet reads.
void wait_for_the_target_to_finish_reading(TextOutput const& app, TargetReads& reads, Clock::time_point bound)
{
    while (Clock::now() < bound) {
        auto const asked = Clock::now();
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - asked);
        auto const caught_up = input::target_caught_up(app, left);
        if (!caught_up) {
            if (!reads.wait(std::min(bound, asked + kPasteReadsUnpinged), asked))
                return;
            continue;
        }
        if (!*caught_up || !reads.read_since(asked))
            return;
        reads.wait(bound, asked);
    }
}

// A window the target opened in answer to the paste: another top-level window of the same
// process came to the front (VTE's "Potentially Unsafe Paste", a terminal's paste question).
std::optional<platform::focus::WindowId> question_of(TextOutput const& app, std::optional<platform::focus::WindowId> const& target)
{
    if (!app.windows || !target)
        return std::nullopt;
    auto const front = app.windows->active_window();
    if (!front || *front == *target)
        return std::nullopt;
    auto const owner = app.windows->process_id(*target);
    if (!owner || app.windows->process_id(*front) != owner)
        return std::nullopt;
    return front;
}

// While the question is open the text stays on offer. A target that asked before it read
// reads the text once the question is answered or never will; one that read the text to judge
// it (xfce4-terminal shows it in the question) pastes what it holds once the user agrees. True
// when the target has the text: answered, and read after the answer or before the question.
// `reads` is none when the target read the text before it asked.
bool wait_for_answer(TextOutput const& app, platform::focus::WindowId question, TargetReads* reads)
{
    log::info(kLogTarget, "The target asks about the paste before it takes the text; waiting for the answer");
    auto const bound = Clock::now() + kHeldPasteBound;
    while (Clock::now() < bound && app.windows->exists(question) && app.windows->active_window() == question)
        sleep_ms(50);
    if (app.windows->exists(question) && app.windows->active_window() == question) {
        log::warn(kLogTarget, "The target's question about the paste was not answered within {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(kHeldPasteBound).count());
        return false;
    }
    if (!reads)
        return true;
    auto const answered = Clock::now();
    // A read a moment before the window went away belongs to the answer as well.
    return reads->wait(answered + kAnsweredReadBound, answered - std::chrono::milliseconds(200));
}

// A terminal reads a multi-line text to judge it and only then asks about it: the question it
// opens within a moment of the read, if any.
std::optional<platform::focus::WindowId> question_after_read(TextOutput const& app,
    std::optional<platform::focus::WindowId> const& target, bool terminal, std::string const& text)
{
    if (!terminal || text.find('\n') == std::string::npos)
        return std::nullopt;
    auto const look_until = Clock::now() + kQuestionAfterRead;
    std::optional<platform::focus::WindowId> question;
    while (!(question = question_of(app, target)) && Clock::now() < look_until)
        sleep_ms(kQuestionPoll.count() / 2);
    return question;
}

Error failed_as(Error error, PasteFailure kind) { return std::move(error).with_kind(kind); }

// The kind of an input error, from what the simulator said of it.
Error input_failure(Error error)
{
    auto const kind = error.kind<platform::input::InputFailure>() == platform::input::InputFailure::MissingCharacters
        ? PasteFailure::MissingCharacters
        : PasteFailure::InputRefused;
    return failed_as(std::move(error), kind);
}

// PRIMARY as it was before a terminal paste took it, put back only while it is still ours.
struct PreviousPrimary {
    std::optional<clipboard_snapshot::ClipboardSnapshot> snapshot;
    std::uint32_t our_sequence { 0 };
};

struct LegacyOutcome {
    Result<void> chord;
    bool confirmed { true };
    bool held_back { false };
    bool left_on_clipboard { false };
};

LegacyOutcome legacy_clipboard_paste(std::string const& text, PasteMethod method, bool terminal, bool serve_primary,
    settings::AppSettings const& s, TextOutput const& app, input::HeldKeys const& held)
{
    using platform::clipboard::Selection;
    if (!app.clipboard)
        return { failed_as(Error("Failed to write to clipboard: the clipboard is not available"), PasteFailure::NoClipboard) };
    PreviousClipboard previous;
    previous.snapshot = clipboard_snapshot::capture(app);
    if (!previous.snapshot) {
        if (auto kept = app.clipboard->read_text(); kept && !kept->empty())
            previous.text = std::move(kept).value();
    }

    auto reads = std::make_shared<TargetReads>();
    auto offer_of_text = [&] {
        platform::clipboard::ClipboardOffer offer;
        offer.formats = privacy_formats();
        offer.render_text = [text] { return text; };
        offer.on_text_request = [reads] { reads->record(); };
        // The quiet wait counts from the moment the target has the whole text too.
        offer.on_text_taken = [reads] { reads->record(); };
        return offer;
    };
    // Without our own offer no read can be seen: the plain write is then not confirmable.
    bool observable = true;
    if (!app.clipboard->own(offer_of_text())) {
        observable = false;
        if (auto written = write_text_via_plugin(app, text); !written)
            return { failed_as(std::move(written).error(), PasteFailure::NoClipboard) };
    }
    std::optional<PreviousPrimary> primary;
    if (serve_primary) {
        PreviousPrimary kept;
        if (auto formats = app.clipboard->read_all({ clipboard_snapshot::kMaxFormatBytes }, Selection::Primary))
            kept.snapshot = clipboard_snapshot::ClipboardSnapshot { std::move(formats).value() };
        if (app.clipboard->own(offer_of_text(), Selection::Primary)) {
            kept.our_sequence = app.clipboard->sequence_number(Selection::Primary);
            primary = std::move(kept);
        } else {
            // A Wayland desktop serves no PRIMARY to the background: the terminals there paste
            // the clipboard with their own chord.
            method = PasteMethod::CtrlShiftV;
            log::info(kLogTarget, "PRIMARY could not be taken; pasting with the terminal's clipboard chord Ctrl+Shift+V");
        }
    }

    sleep_ms(s.paste_delay_ms);
    reads->send_chord();
    log::debug(kLogTarget, "The paste chord goes out; a read from now on is the target's");
    auto const target = app.windows ? app.windows->active_window() : std::nullopt;
    auto const chord_sent_at = Clock::now();
    auto chord = input::run_input_on_main_thread(*app.main_thread,
        [app, method, held](input::Reply reply) { input::send_paste_chord(app, method, std::move(reply), held); });
    if (!chord)
        chord = input_failure(std::move(chord).error());
    sleep_ms(s.paste_delay_after_ms);

    // The user's content goes back only once the target has its text. A target that asks the
    // user first (a terminal's question about a multi-line paste) reads it once answered; one
    // that never reads it leaves the text on the clipboard, for the user to paste by hand.
    bool confirmed = true;
    bool held_back = false;
    if (chord && observable) {
        auto const bound = chord_sent_at + kPasteReadBound;
        std::optional<platform::focus::WindowId> question;
        for (;;) {
            if (reads->wait(std::min(bound, Clock::now() + kQuestionPoll))) {
                confirmed = true;
                wait_for_the_target_to_finish_reading(app, *reads, Clock::now() + kPasteReadBound);
                break;
            }
            confirmed = false;
            if ((question = question_of(app, target)) || Clock::now() >= bound)
                break;
        }
        // A text read and then questioned has not landed until the user agrees.
        bool const read_before = confirmed;
        if (confirmed)
            question = question_after_read(app, target, terminal, text);
        if (question) {
            confirmed = wait_for_answer(app, *question, read_before ? nullptr : reads.get());
            held_back = !confirmed;
        } else if (!confirmed) {
            log::warn(kLogTarget, "The target did not read the pasted text within {} ms",
                std::chrono::duration_cast<std::chrono::milliseconds>(kPasteReadBound).count());
        }
    }

    bool left_on_clipboard = false;
    if (!confirmed) {
        left_on_clipboard = static_cast<bool>(write_text_via_plugin(app, text));
        log::warn(kLogTarget, "The text was not read; it is left on the clipboard in place of the user's content");
    } else if (previous.snapshot) {
        clipboard_snapshot::restore(app, std::move(*previous.snapshot));
    } else if (previous.text) {
        (void)write_text_via_plugin(app, std::move(*previous.text));
    } else {
        (void)app.clipboard->clear();
    }
    if (primary && app.clipboard->sequence_number(Selection::Primary) == primary->our_sequence) {
        auto restored = primary->snapshot
            ? clipboard_snapshot::write_back(*app.clipboard, std::move(*primary->snapshot), Selection::Primary)
            : app.clipboard->clear(Selection::Primary);
        if (!restored)
            log::warn(kLogTarget, "PRIMARY could not be put back: {}", restored.error().message());
    }
    return { std::move(chord), confirmed, held_back, left_on_clipboard };
}

// What a delivery left to the paste entry's own steps.
struct Delivery {
    bool transaction_finished { false }; // the reliable transaction ran and finished the clipboard
    bool transaction_submits { false };  // and pressed the auto-submit key itself
};

// The reliable transaction, or the legacy paste when it cannot run.
Result<void> clipboard_paste(std::string const& text, PasteMethod method, bool terminal, settings::AppSettings const& s,
    TextOutput const& app, input::HeldKeys const& held, Delivery& delivery, PasteOutcome& outcome_out)
{
    // Terminals paste the clipboard with keys of their own, and the xterm family only from
    // PRIMARY with Shift+Insert; Shift+Insert with both selections serves them all.
    if (terminal && method == PasteMethod::CtrlV) {
        method = PasteMethod::ShiftInsert;
        log::info(kLogTarget, "Terminal in front: pasting with Shift+Insert from PRIMARY and CLIPBOARD");
    }
    bool const serve_primary = terminal && method == PasteMethod::ShiftInsert;
    if (s.reliable_paste && serve_primary)
        log::info(kLogTarget, "The terminal reads PRIMARY, which the reliable transaction does not serve; pasting directly");
    if (s.reliable_paste && !serve_primary) {
        auto [settled_sender, settled] = utils::OneShot<paste_tx::PasteTxSettled>::make();
        paste_tx::PasteTxTimings const timings;
        auto const target = app.windows ? app.windows->active_window() : std::nullopt;
        // A terminal may read a multi-line text and only then ask about it: the transaction
        // settles on the read, and its auto-submit key would answer the question. The key then
        // goes from here, once the question is answered.
        bool const may_ask = terminal && text.find('\n') != std::string::npos;
        // Read and then questioned: the transaction keeps the text on offer until the answer,
        // which lands it, or leaves it on the clipboard when there is none.
        std::function<std::optional<bool>()> answer_to_question;
        if (may_ask)
            answer_to_question = [app, target, text]() -> std::optional<bool> {
                auto const question = question_after_read(app, target, true, text);
                if (!question)
                    return std::nullopt;
                return wait_for_answer(app, *question, nullptr);
            };
        auto reliable = input::run_input_on_main_thread(*app.main_thread, [&, &settled_sender = settled_sender](input::Reply reply) {
            paste_tx::reliable_paste({ app, text, s.auto_submit && !may_ask,
                s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard, s.auto_submit_key, method,
                std::move(reply), timings, held, std::move(settled_sender), std::move(answer_to_question) });
        });
        if (reliable) {
            delivery.transaction_finished = true;
            delivery.transaction_submits = !may_ask;
            // The paste is reported by how the transaction ended: a text the target did not
            // read, or held back with a question nobody answered, is no success, and stays on
            // the clipboard.
            auto const question_time = may_ask ? kQuestionAfterRead + kHeldPasteBound + kAnsweredReadBound : Clock::duration::zero();
            auto ended = settled.receive_for(timings.no_read_timeout + kPasteReadBound + question_time);
            if (ended && ended->chord_error)
                return input_failure(std::move(*ended->chord_error));
            outcome_out.confirmed = ended && ended->read && !ended->held_back;
            outcome_out.held_back = ended && ended->held_back;
            outcome_out.left_on_clipboard = ended && ended->left_on_clipboard;
            if (outcome_out.held_back)
                return {};
            if (!outcome_out.confirmed)
                log::warn(kLogTarget, "The target did not read the pasted text within {} ms",
                    std::chrono::duration_cast<std::chrono::milliseconds>(timings.no_read_timeout).count());
            return {};
        }
        log::warn(kLogTarget, "Reliable paste unavailable ({}); falling back to legacy paste", reliable.error().message());
    }
    auto outcome = legacy_clipboard_paste(text, method, terminal, serve_primary, s, app, held);
    outcome_out.confirmed = outcome.confirmed;
    outcome_out.held_back = outcome.held_back;
    outcome_out.left_on_clipboard = outcome.left_on_clipboard;
    return std::move(outcome.chord);
}

Result<void> deliver(std::string const& text, bool terminal, settings::AppSettings const& s, TextOutput const& app,
    input::HeldKeys const& held, Delivery& delivery, PasteOutcome& outcome)
{
    switch (s.paste_method) {
    case PasteMethod::None:
        log::info(kLogTarget, "PasteMethod::None selected - skipping paste action");
        return {};
    case PasteMethod::Direct: {
        auto typed = input::run_input_on_main_thread(*app.main_thread,
            [&](input::Reply reply) { input::type_text(app, text, terminal, std::move(reply), held); });
        if (!typed)
            return input_failure(std::move(typed).error());
        return typed;
    }
    case PasteMethod::ExternalScript: {
        if (!s.external_script_path || s.external_script_path->empty())
            return failed_as(Error("External script path is not configured"), PasteFailure::ExternalScript);
        log::info(kLogTarget, "Pasting via external script: {}", *s.external_script_path);
        auto run = run_external_script(*s.external_script_path, text);
        if (!run)
            return failed_as(std::move(run).error(), PasteFailure::ExternalScript);
        return run;
    }
    case PasteMethod::CtrlV:
    case PasteMethod::ShiftInsert:
    case PasteMethod::CtrlShiftV:
        // A desktop that gives the background no clipboard (GNOME) still takes typed text.
        if (!app.clipboard && app.input) {
            log::info(kLogTarget, "This desktop offers no clipboard to the background: the text is typed");
            auto typed = input::run_input_on_main_thread(*app.main_thread,
                [&](input::Reply reply) { input::type_text(app, text, terminal, std::move(reply), held); });
            if (!typed)
                return input_failure(std::move(typed).error());
            return typed;
        }
        return clipboard_paste(text, s.paste_method, terminal, s, app, held, delivery, outcome);
    }
    return {};
}

// The auto-submit key goes only into the target that took the text: never after a text it did
// not read, never into a question it asks about the paste (its default button would answer it).
void auto_submit_step(TextOutput const& app, settings::AutoSubmitKey key, bool landed,
    std::optional<platform::focus::WindowId> const& target, input::HeldKeys const& held)
{
    if (!landed) {
        log::warn(kLogTarget, "The text was not read; the auto-submit key is not pressed");
        return;
    }
    std::this_thread::sleep_for(kAutoSubmitPause);
    if (question_of(app, target)) {
        log::warn(kLogTarget, "The target asks a question; the auto-submit key is not pressed");
        return;
    }
    auto submitted = input::run_input_on_main_thread(*app.main_thread,
        [&](input::Reply reply) { input::run_auto_submit(app, key, std::move(reply), held); });
    if (!submitted)
        log::warn(kLogTarget, "Paste succeeded, but auto-submit failed: {}", submitted.error().message());
}

// The text for the paste script in a file of mode 0600, in the user's runtime folder (memory,
// owner only) when there is one; removed when the paste is done.
class TextFile {
public:
    static Result<TextFile> create(std::string_view text)
    {
        std::filesystem::path folder = std::filesystem::temp_directory_path();
        if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime && runtime[0] == '/') {
            struct stat info {};
            if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
                folder = runtime;
        }
        std::string name = (folder / "korvid-paste-XXXXXX").string();
        platform::process::Fd fd(::mkostemp(name.data(), O_CLOEXEC));
        if (!fd)
            return platform::system::last_error();
        TextFile file(name);
        TRY(platform::system::write_all(fd.get(), text));
        return file;
    }
    TextFile(TextFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    TextFile& operator=(TextFile&&) = delete;
    ~TextFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    explicit TextFile(std::filesystem::path path)
        : m_path(std::move(path))
    {
    }
    std::filesystem::path m_path;
};

// A write to a pipe whose reader has gone fails with EPIPE here, whatever the process does
// with SIGPIPE: the signal is held back on this thread and taken back before it is let through.
ssize_t write_without_sigpipe(int fd, std::string_view bytes)
{
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    auto const written = ::write(fd, bytes.data(), bytes.size());
    auto const saved_errno = errno;
    if (written < 0 && saved_errno == EPIPE) {
        timespec const now {};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) { }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = saved_errno;
    return written;
}

// Writes `input` to the child's standard input and then closes it, and reads and drops its
// output, so the script sees a sink that never fills. Nothing here blocks: a script that never
// reads its input, or ends without reading it, leaves the rest unwritten.
void exchange_with(platform::process::SpawnedChild& child, std::string_view input,
    std::chrono::steady_clock::time_point deadline)
{
    if (child.stdin_write && ::fcntl(child.stdin_write.get(), F_SETFL, O_NONBLOCK) != 0)
        child.stdin_write.reset();
    if (input.empty())
        child.stdin_write.reset();
    platform::process::Fd* streams[] = { &child.stdin_write, &child.stdout_read, &child.stderr_read };
    for (;;) {
        pollfd waiting[3];
        int count = 0;
        for (auto* stream : streams)
            if (*stream)
                waiting[count++] = { stream->get(), static_cast<short>(stream == &child.stdin_write ? POLLOUT : POLLIN), 0 };
        auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (count == 0 || left.count() <= 0)
            return;
        if (::poll(waiting, static_cast<nfds_t>(count), static_cast<int>(left.count())) <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (!(waiting[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR)))
                continue;
            if (waiting[i].fd == child.stdin_write.get()) {
                auto const written = write_without_sigpipe(waiting[i].fd, input);
                if (written > 0)
                    input.remove_prefix(static_cast<std::size_t>(written));
                if (input.empty() || (written < 0 && errno != EAGAIN && errno != EINTR))
                    child.stdin_write.reset();
                continue;
            }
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
    // The text never goes on the command line, which every local user can read in /proc: the
    // script reads it on its standard input, and its one argument names a file only the user
    // can read that holds the same text.
    auto text_file = TextFile::create(text);
    if (!text_file)
        return failed(text_file.error().message());
    auto spawned = platform::process::spawn({ path, { text_file->path().string() }, {} });
    if (!spawned)
        return failed(spawned.error().message());
    auto& child = spawned.value();
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    exchange_with(child, text, deadline);
    child.stdin_write.reset();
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

Result<PasteOutcome> paste_text(std::string text, TextOutput const& app, std::vector<platform::input::KeySym> const& held)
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

    bool const terminal
        = (is_clipboard_method(method) || method == PasteMethod::Direct) && app_context::foreground_is_terminal(app);
    Delivery delivery;
    PasteOutcome outcome;
    // A road that asks the user first (a desktop's permission dialog) is readied here, on the
    // paste thread, so the main thread never waits for the dialog.
    Result<void> result;
    if ((is_clipboard_method(method) || method == PasteMethod::Direct) && app.input)
        if (auto prepared = app.input->prepare({ app_context::foreground_app(app).process_name, terminal }); !prepared)
            result = input_failure(std::move(prepared).error());
    auto const target = app.windows ? app.windows->active_window() : std::nullopt;
    if (result)
        result = deliver(text, terminal, s, app, held, delivery, outcome);

    // A text that was not read is not submitted, nor copied over the text left for the user.
    bool const landed = outcome.confirmed;
    if (result && method != PasteMethod::None && s.auto_submit && !delivery.transaction_submits)
        auto_submit_step(app, s.auto_submit_key, landed, target, held);
    if (result && landed && s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard && !delivery.transaction_finished) {
        result = write_text_via_plugin(app, text);
        if (!result)
            result = failed_as(std::move(result).error(), PasteFailure::NoClipboard);
    }

    outcome.elevated = elevated;
    if (elevated) {
        if (!result)
            log::warn(kLogTarget, "Paste into an elevated window failed: {}", result.error().message());
        return outcome;
    }
    if (!result)
        return std::move(result).error();
    return outcome;
}

Result<void> leave_on_clipboard(TextOutput const& app, std::string const& text)
{
    if (!app.clipboard)
        return Error("Failed to write to clipboard: the clipboard is not available");
    return write_text_via_plugin(app, text);
}

std::string failed_delivery_detail(FailedDelivery const& failed)
{
    std::string reason;
    if (failed.held_back)
        reason = "Das Programm hat vor dem Einfügen nachgefragt und den Text danach nicht übernommen.";
    else if (failed.not_read)
        reason = "Das Programm hat den Text nach dem Einfügen-Kürzel nicht aus der Zwischenablage gelesen.";
    else if (failed.reason == PasteFailure::InputRefused)
        reason = "Das System hat die simulierten Tasten abgelehnt.";
    else if (failed.reason == PasteFailure::MissingCharacters)
        reason = "Die Tastaturbelegung kann nicht alle Zeichen des Textes tippen.";
    else if (failed.reason == PasteFailure::NoClipboard)
        reason = "Die Zwischenablage ist nicht verfügbar.";
    else if (failed.reason == PasteFailure::ExternalScript)
        reason = "Das Einfüge-Skript ist fehlgeschlagen.";
    std::string where;
    if (failed.on_clipboard) {
        where = "Der Text liegt in der Zwischenablage: mit Strg+V einfügen (im Terminal Strg+Umschalt+V).";
        if (failed.not_read || failed.held_back)
            where += " Der vorherige Inhalt der Zwischenablage ist dadurch ersetzt.";
    } else if (failed.in_history) {
        where = "Der Text steht im Verlauf.";
    }
    std::string way;
    if (failed.reason == PasteFailure::InputRefused || failed.reason == PasteFailure::MissingCharacters)
        way = "Unter Einstellungen eine andere Einfügemethode wählen.";
    std::string detail = reason;
    for (auto const* part : { &where, &way })
        if (!part->empty())
            detail += (detail.empty() ? "" : " ") + *part;
    return detail;
}

}
