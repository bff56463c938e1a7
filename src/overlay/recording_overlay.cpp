/*
 * Drives the overlay window from requests that may come from other threads: each is queued to the
 * main thread, where the window is placed, shown and told its mode. A show raises the session
 * counter, and delayed work carries the number it saw, to be compared before it acts. Delays are
 * slept out on detached threads that hold only a weak pointer, so a sleeping one does not keep the
 * overlay alive. The atomics carry the flags and sessions between these threads.
 */
#include "overlay/recording_overlay.hpp"

#include "events/send.hpp"
#include "notices/notice.hpp"
#include "utils/json.hpp"
#include "utils/logging.hpp"

#include <thread>

namespace korvid::overlay {

namespace {

using Clock = std::chrono::steady_clock;

std::string elapsed(Clock::time_point since)
{
    return fmt::format("{}µs", std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

}

std::shared_ptr<RecordingOverlay> RecordingOverlay::create(OverlayOptions options)
{
    return std::shared_ptr<RecordingOverlay>(new RecordingOverlay(std::move(options)));
}

RecordingOverlay::RecordingOverlay(OverlayOptions options) : m_options(std::move(options)) { }

// Work runs inline when the caller is already on the main thread, so its effects are there on
// return; otherwise it is queued. Work that can't be posted is logged and dropped, and the caller
// isn't told.
void RecordingOverlay::on_main(std::function<void()> work)
{
    if (m_options.main->is_main_thread())
        work();
    else if (!m_options.main->post(std::move(work)))
        log::debug(kOverlayLogTarget, "Overlay work dropped: {}", utils::kMainThreadGone);
}

void RecordingOverlay::start_thread(std::function<void()> body)
{
    try {
        std::thread(std::move(body)).detach();
    } catch (std::system_error const& error) {
        log::error(kOverlayLogTarget, "Failed to start an overlay thread: {}", error.what());
    }
}

// Without a pointer check the pointer counts as readable. A pointer that may not be read, can't be
// read or lies on no monitor leads to the primary monitor.
std::optional<MonitorInfo> RecordingOverlay::monitor_under_cursor() const
{
    auto const& window = *m_options.window;
    if (!m_options.pointer_available || m_options.pointer_available()) {
        if (auto const point = window.pointer()) {
            if (auto found = monitor_at(window.monitors(), point->first, point->second))
                return found;
        }
    }
    return window.primary_monitor();
}

// Monitor, settings and text scale are read afresh at each call, so a change in them takes effect
// at the next placement.
Result<Placement> RecordingOverlay::place(OverlaySize size) const
{
    auto const monitor = monitor_under_cursor();
    if (!monitor)
        return Error("failed to determine the monitor containing the cursor");
    auto const settings = settings::get_settings(*m_options.settings);
    PlacementInput input { *monitor, size, settings.korvid.pill_size,
        m_options.text_scale ? m_options.text_scale() : std::nullopt, settings.overlay_position };
    auto const placement = place_overlay(input);
    if (auto set = m_options.window->set_bounds(placement.bounds); !set)
        return Error::format("failed to set overlay bounds: {}", set.error().message());
    auto const& b = placement.bounds;
    log::debug(kOverlayLogTarget, "overlay bounds: x={} y={} width={} height={} scale={} text_scale={}", b.x, b.y, b.width,
        b.height, monitor->scale, placement.size_factor);
    return placement;
}

void RecordingOverlay::show_for_state(OverlayMode state)
{
    if (settings::get_settings(*m_options.settings).overlay_style == settings::OverlayStyle::None)
        return;
    m_dictation_overlay_active = true;
    m_overlay_live = is_live(state);
    on_main([self = shared_from_this(), state] { self->show_recording_overlay(state); });
}

void RecordingOverlay::show_recording_overlay(OverlayMode state)
{
    auto const started = Clock::now();
    auto const size = is_live(state) ? kLargeSize : kCompactSize;
    auto& window = *m_options.window;
    if (!window.exists())
        return;
    // The session goes up before the window is touched, so a hide still waiting from an earlier
    // session finds itself stale and leaves this show alone.
    ++m_overlay_session;
    m_overlay_large = is_live(state);
    auto const placed_at = Clock::now();
    if (auto placed = place(size); !placed)
        log::error(kOverlayLogTarget, "Failed to place recording overlay: {}", placed.error().message());
    auto const shown_at = Clock::now();
    if (auto shown = window.show(); !shown)
        log::error(kOverlayLogTarget, "Failed to show recording overlay: {}", shown.error().message());
    window.keep_on_top();
    // The exchange lets one keeper run at a time: a show that finds the flag set leaves the
    // raising to the running thread.
    if (!m_keeper_running.exchange(true)) {
        std::weak_ptr<RecordingOverlay> weak = weak_from_this();
        start_thread([weak, interval = m_options.keeper_interval, main = m_options.main] {
            for (;;) {
                std::this_thread::sleep_for(interval);
                auto self = weak.lock();
                if (!self)
                    return;
                // The window may be asked only on the main thread, so the keeper waits for the
                // answer there. A hidden window or a failed call ends the loop, and the cleared
                // flag lets a later show start a new keeper.
                auto visible = utils::run_on_main(*main, [&] { return self->m_options.window->visible(); });
                if (!visible || !visible.value())
                    break;
                self->on_main([self] { self->m_options.window->keep_on_top(); });
            }
            if (auto self = weak.lock())
                self->m_keeper_running = false;
        });
    }
    // Placed a second time because the bounds set on a hidden window need not hold once it is
    // shown.
    if (auto placed = place(size); !placed)
        log::error(kOverlayLogTarget, "Failed to re-assert recording overlay position: {}", placed.error().message());
    log::debug(kOverlayLogTarget, "overlay '{}': pos_calc={} show={} total={}", stored_name(state), elapsed(placed_at), elapsed(shown_at),
        elapsed(started));
    // The page gets its mode even when placing or showing failed; those errors are only logged.
    events::send_through<events::ShowOverlay>([&window](auto name, Json const& payload) { window.emit_to_all(name, payload); }, state);
}

void RecordingOverlay::hide_recording_overlay()
{
    m_overlay_live = false;
    m_dictation_overlay_active = false;
    on_main([self = shared_from_this()] {
        if (!self->m_options.window->exists())
            return;
        // Read inside the queued work, not by the caller. If this hide reads session 5 and another
        // show makes it 6 during the delay, the check below finds 6 and the window stays.
        auto const session = self->m_overlay_session.load();
        events::send_through<events::HideOverlay>(
            [&self](auto name, Json const& payload) { self->m_options.window->emit_to_all(name, payload); }, {});
        std::weak_ptr<RecordingOverlay> weak = self;
        self->start_thread([weak, session, delay = self->m_options.hide_delay] {
            std::this_thread::sleep_for(delay);
            auto self = weak.lock();
            if (!self)
                return;
            // Shows raise the session on the main thread too, so none can come between this check
            // and the hide.
            self->on_main([self, session] {
                if (self->m_overlay_session.load() != session) {
                    log::debug(kOverlayLogTarget, "Skipping stale overlay hide: a newer session is showing the overlay");
                    return;
                }
                if (auto hidden = self->m_options.window->hide(); !hidden)
                    log::error(kOverlayLogTarget, "Failed to hide recording overlay: {}", hidden.error().message());
            });
        });
    });
}

void RecordingOverlay::schedule_overlay_update()
{
    on_main([self = shared_from_this()] { self->update_overlay_position(); });
}

// Starts no new session, so a hide or notice time-out already waiting keeps its hold on the
// window.
void RecordingOverlay::update_overlay_position()
{
    if (!m_options.window->exists())
        return;
    if (auto placed = place(m_overlay_large ? kLargeSize : kCompactSize); !placed)
        log::error(kOverlayLogTarget, "Failed to update recording overlay position: {}", placed.error().message());
}

void RecordingOverlay::show_overlay_notice(notices::Notice const& notice, OverlayMode mode)
{
    auto to_overlay = [this](auto name, Json const& payload) { return m_options.window->emit_to_overlay(name, payload); };
    // The notice goes to the page before the show event, so its content is sent ahead of the mode
    // that displays it. A failed send doesn't stop the show.
    if (auto sent = events::send_through<events::OverlayNotice>(to_overlay, notice); !sent)
        log::debug(kOverlayLogTarget, "Failed to send the overlay notice: {}", sent.error().message());
    show_recording_overlay(mode);
    // Read after the show, which raised it. With the default delays an undisturbed notice is told
    // to hide after 4000 ms and its window goes 420 ms later.
    auto const session = m_overlay_session.load();
    m_notice_session = session;
    std::weak_ptr<RecordingOverlay> weak = weak_from_this();
    start_thread([weak, session, timeout = m_options.notice_timeout] {
        std::this_thread::sleep_for(timeout);
        if (auto self = weak.lock(); self && self->m_overlay_session.load() == session)
            self->hide_recording_overlay();
    });
}

void RecordingOverlay::present_notice(notices::Notice const& notice)
{
    if (m_options.overlay_enabled && !m_options.overlay_enabled()) {
        hide_recording_overlay();
        return;
    }
    m_dictation_overlay_active = false;
    // The mode is chosen on the calling thread, before the work is queued. The live flag is left
    // as it was, so a notice during a live dictation keeps the large card.
    auto const mode = m_overlay_live ? OverlayMode::LiveNotice : OverlayMode::Notice;
    on_main([self = shared_from_this(), notice, mode] { self->show_overlay_notice(notice, mode); });
}

void RecordingOverlay::dismiss_notice()
{
    // The notice session starts at the largest 64-bit value, so a dismiss before the first notice
    // matches no session. A show after the notice also makes them differ, and the dictation stays
    // visible.
    if (m_overlay_session.load() == m_notice_session.load())
        hide_recording_overlay();
}

}
