#pragma once

// The recording overlay: a small window near the pointer that follows each dictation. Shows run
// on the main thread; a hide may come from any thread, tells the page at once and hides the
// window 420 ms later unless a newer show has happened. Each show starts a new session, and a
// delayed hide, the notice time-out and the overlay's dismiss act only on their own session.

#include "notices/notice_store.hpp"
#include "overlay/overlay_events.hpp"
#include "overlay/placement.hpp"
#include "settings/settings_store.hpp"
#include "utils/json_fwd.hpp"
#include "utils/main_thread.hpp"
#include "utils/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvid::overlay {

inline constexpr char kOverlayLogTarget[] = "korvid_app_lib::overlay";
inline constexpr char kOverlayLabel[] = "recording_overlay";

// The native window as the shell gives it. Main thread only, except where noted.
class OverlayWindow {
public:
    virtual ~OverlayWindow() = default;
    virtual bool exists() const = 0;
    // Every monitor with its bounds, work area and scale, in physical pixels.
    virtual std::vector<MonitorInfo> monitors() const = 0;
    // The pointer in physical pixels; none when it cannot be read.
    virtual std::optional<std::pair<std::int32_t, std::int32_t>> pointer() const = 0;
    // The primary monitor (the first when none is marked).
    virtual std::optional<MonitorInfo> primary_monitor() const = 0;
    virtual Result<void> set_bounds(Rect const&) = 0; // physical pixels, never activates
    virtual Result<void> show() = 0;                   // without taking the focus
    virtual Result<void> hide() = 0;
    virtual bool visible() const = 0;
    virtual void keep_on_top() = 0;
    // Delivers an event to the overlay page only, or to every web view.
    virtual Result<void> emit_to_overlay(std::string_view event, Json const& payload) = 0;
    virtual void emit_to_all(std::string_view event, Json const& payload) = 0;
};

struct OverlayOptions {
    utils::MainThread* main { nullptr };
    settings::SettingsStore* settings { nullptr };
    std::shared_ptr<OverlayWindow> window;
    // Whether dictation notices may use the overlay (the level meter's flag).
    std::function<bool()> overlay_enabled;
    // The system's text scale in percent; none counts as 100.
    std::function<std::optional<double>()> text_scale;
    // Whether the pointer may be read yet (the input-simulation state exists).
    std::function<bool()> pointer_available;
    std::chrono::milliseconds hide_delay { 420 };
    std::chrono::milliseconds notice_timeout { 4000 };
    std::chrono::milliseconds keeper_interval { 1000 };
};

class RecordingOverlay final : public notices::NoticeOverlay, public std::enable_shared_from_this<RecordingOverlay> {
public:
    static std::shared_ptr<RecordingOverlay> create(OverlayOptions);

    // The pipeline's show request: nothing with the overlay style none; otherwise the flags are
    // set and the show is queued on the main thread.
    void show_for_state(OverlayMode);
    // Main thread.
    void show_recording_overlay(OverlayMode);
    // Any thread. Its session is read on the main thread after any show queued before it, so a
    // cancel that races a queued show still hides the overlay.
    void hide_recording_overlay();
    // Re-places the window with the size of the last show; any thread.
    void schedule_overlay_update();
    // Main thread.
    void show_overlay_notice(notices::Notice const&, OverlayMode);

    // The notice store's side.
    void present_notice(notices::Notice const&) override;
    void dismiss_notice() override;

    std::optional<MonitorInfo> monitor_under_cursor() const;
    Result<Placement> place(OverlaySize) const;

    bool dictation_overlay_active() const { return m_dictation_overlay_active.load(); }
    bool overlay_live() const { return m_overlay_live.load(); }
    std::uint64_t overlay_session() const { return m_overlay_session.load(); }

private:
    explicit RecordingOverlay(OverlayOptions);
    void on_main(std::function<void()> work);
    void start_thread(std::function<void()> body);
    void update_overlay_position();

    OverlayOptions m_options;
    std::atomic<bool> m_dictation_overlay_active { false };
    std::atomic<bool> m_overlay_live { false };
    std::atomic<bool> m_overlay_large { false };
    std::atomic<std::uint64_t> m_overlay_session { 0 };
    std::atomic<std::uint64_t> m_notice_session { std::numeric_limits<std::uint64_t>::max() };
    std::atomic<bool> m_keeper_running { false };
};

}
