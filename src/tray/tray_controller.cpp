/*
 * Brings the tray up to date by comparing states instead of sending single edits. sync stores a
 * snapshot as pending and posts an apply if none is waiting; apply_tray_state compares it with
 * what was last applied, calls the setters for the parts that differ and records just those that
 * succeeded, so a failed one is tried again by a later apply. The mutex guards the state and the
 * back end pointer, and is released before inputs are read, files loaded or the back end called.
 * It is not recursive: a step given to lock_tray_state must not call back into the controller.
 */
#include "tray/tray_controller.hpp"

#include "utils/logging.hpp"

#include <array>
#include <chrono>
#include <fstream>

namespace korvid::tray {

namespace {

// Uses the largest unit that gives at least 1: 1500000 ns becomes "1.5ms", while 850 ns stays a
// whole number.
std::string duration_text(std::chrono::nanoseconds elapsed)
{
    auto const ns = double(elapsed.count());
    if (ns >= 1e9)
        return fmt::format("{}s", ns / 1e9);
    if (ns >= 1e6)
        return fmt::format("{}ms", ns / 1e6);
    if (ns >= 1e3)
        return fmt::format("{}µs", ns / 1e3);
    return fmt::format("{}ns", elapsed.count());
}

// Bytes 00 00 01 00 give 256. The casts come before the shifts because a byte of 0x80 or more,
// promoted to int, would not fit after a shift by 24. Four bytes are read, so `at` may be 20 at
// most.
std::uint32_t big_endian(std::array<unsigned char, 24> const& bytes, std::size_t at)
{
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8
        | std::uint32_t(bytes[at + 3]);
}

}

// Reads only the first 24 bytes, where a PNG has its 8-byte signature, the chunk length, "IHDR",
// then width at 16 and height at 20. The pixel data is not looked at, so a file damaged further on
// still passes.
Result<TrayImage> load_tray_image(std::filesystem::path const& resource_dir, std::string const& path)
{
    auto const file = resource_dir / path;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return Error::format("cannot open {}", file.string());
    std::array<unsigned char, 24> head {};
    in.read(reinterpret_cast<char*>(head.data()), head.size());
    static constexpr std::array<unsigned char, 8> kSignature { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    if (in.gcount() < std::streamsize(head.size()) || !std::equal(kSignature.begin(), kSignature.end(), head.begin())
        || std::string_view(reinterpret_cast<char const*>(head.data()) + 12, 4) != "IHDR")
        return Error::format("{} is not a PNG image", file.string());
    TrayImage image { path, file, big_endian(head, 16), big_endian(head, 20) };
    if (image.width == 0 || image.height == 0)
        return Error::format("{} has no pixels", file.string());
    return image;
}

std::shared_ptr<TrayController> TrayController::create(TrayControllerOptions options)
{
    // make_shared can't reach the private constructor. Shared ownership is required, since
    // dispatch_apply relies on weak_from_this.
    return std::shared_ptr<TrayController>(new TrayController(std::move(options)));
}

TrayController::TrayController(TrayControllerOptions options) : m_options(std::move(options)) { }

void TrayController::attach_backend(std::shared_ptr<TrayBackend> backend)
{
    std::lock_guard lock(m_mutex);
    m_backend = std::move(backend);
}

std::shared_ptr<TrayBackend> TrayController::backend()
{
    // The returned copy keeps the back end alive while the caller uses it without the lock.
    std::lock_guard lock(m_mutex);
    return m_backend;
}

TrayActivity TrayController::activity()
{
    return lock_tray_state([](TrayState& state) { return state.activity; });
}

void TrayController::request_sync()
{
    // Number and activity are taken in one step, so a higher number never carries an older
    // activity.
    auto const [number, activity] = lock_tray_state([](TrayState& state) {
        return std::pair { ++state.request_counter, state.activity };
    });
    sync(number, activity);
}

void TrayController::set_activity(TrayActivity activity)
{
    auto const number = lock_tray_state([&](TrayState& state) {
        state.activity = activity;
        return ++state.request_counter;
    });
    sync(number, activity);
}

void TrayController::sync(std::uint64_t number, TrayActivity activity)
{
    if (!backend())
        return;
    // The number was taken before the inputs are read here, and reading may be slow, so requests
    // can finish out of order.
    auto snapshot = tray_state_snapshot(m_options.read_inputs(), activity);
    bool const cached = lock_tray_state([&](TrayState& state) { return state.icon_cache.contains(snapshot.icon); });
    std::optional<TrayImage> image;
    if (!cached) {
        auto loaded = load_tray_image(m_options.resource_dir, snapshot.icon);
        // A failed load does not stop the sync: the menu can still be updated, and the icon,
        // absent from the cache, is loaded again next time.
        if (loaded)
            image = std::move(loaded).value();
        else
            log::error(kTrayLogTarget, "Failed to load tray icon '{}': {}", snapshot.icon, loaded.error().message());
    }
    std::uint64_t superseded_by = 0;
    bool const was_scheduled = lock_tray_state([&](TrayState& state) {
        // Two threads may have loaded the same icon; emplace keeps the first.
        if (image)
            state.icon_cache.emplace(image->path, *image);
        // If request 7 is still reading while 8 stores its snapshot, 7 finds 7 < 8 and drops its
        // own. superseded_by is then above zero, as numbers start at 1, and that decides the
        // outcome below, not the returned true.
        if (number < state.latest_request) {
            superseded_by = state.latest_request;
            return true;
        }
        state.pending = std::move(snapshot);
        state.latest_request = number;
        // The old flag tells who posts: false means this caller must, true means an apply already
        // on its way will pick up the new snapshot.
        return std::exchange(state.apply_scheduled, true);
    });
    if (superseded_by) {
        log::trace(kTrayLogTarget, "tray sync: request {} superseded by {}", number, superseded_by);
        return;
    }
    if (was_scheduled) {
        log::trace(kTrayLogTarget, "tray sync: apply already pending");
        return;
    }
    dispatch_apply();
}

void TrayController::dispatch_apply()
{
    // The queued job holds a weak pointer, so it doesn't prolong the controller's life and does
    // nothing once that is gone.
    std::weak_ptr<TrayController> weak = weak_from_this();
    bool const posted = m_options.main->post([weak] {
        if (auto self = weak.lock())
            self->apply_tray_state();
    });
    if (!posted) {
        log::error(kTrayLogTarget, "Failed to dispatch tray update to the main thread: {}", utils::kMainThreadGone);
        // Left set, the flag would make later syncs count on an apply that never comes.
        lock_tray_state([](TrayState& state) { state.apply_scheduled = false; });
    }
}

void TrayController::apply_tray_state()
{
    auto const tray = backend();
    if (!tray)
        return;
    auto const started = std::chrono::steady_clock::now();
    struct Plan {
        TraySnapshot copy;
        bool icon_changed { false };
        bool menu_changed { false };
        std::optional<TrayImage> image;
    };
    auto plan = lock_tray_state([](TrayState& state) -> std::optional<Plan> {
        // Cleared in the same step that reads the snapshot, so a sync arriving afterwards posts a
        // new apply and its change isn't lost.
        state.apply_scheduled = false;
        if (!state.pending)
            return std::nullopt;
        Plan plan;
        plan.copy = *state.pending;
        // Both applied values start empty and so differ from any snapshot, which makes the first
        // apply set icon and menu.
        plan.icon_changed = state.applied_icon != plan.copy.icon;
        plan.menu_changed = state.applied_menu != plan.copy.menu;
        if (auto found = state.icon_cache.find(plan.copy.icon); found != state.icon_cache.end())
            plan.image = found->second;
        return plan;
    });
    if (!plan)
        return;
    if (!plan->icon_changed && !plan->menu_changed) {
        log::trace(kTrayLogTarget, "tray apply: nothing changed");
        return;
    }
    auto const& copy = plan->copy;
    bool icon_applied = false;
    if (plan->icon_changed) {
        if (!plan->image) {
            log::error(kTrayLogTarget, "Tray icon '{}' is not loaded", copy.icon);
        } else if (auto set = tray->set_icon(*plan->image); !set) {
            log::error(kTrayLogTarget, "Failed to update tray icon '{}': {}", copy.icon, set.error().message());
        } else {
            icon_applied = true;
        }
    }
    bool menu_applied = false;
    if (plan->menu_changed) {
        auto const menu = build_tray_menu(copy.menu);
        if (auto set = tray->set_menu(menu); !set) {
            log::error(kTrayLogTarget, "Failed to set tray menu: {}", set.error().message());
        } else {
            // The menu counts as applied even if the tooltip fails, so the tooltip is next set
            // with the next menu change.
            menu_applied = true;
            if (auto tip = tray->set_tooltip(version_label()); !tip)
                log::error(kTrayLogTarget, "Failed to set tray tooltip: {}", tip.error().message());
        }
    }
    // Records the copy that was shown, not state.pending, which another thread may have replaced
    // while the setters ran.
    lock_tray_state([&](TrayState& state) {
        if (icon_applied)
            state.applied_icon = copy.icon;
        if (menu_applied)
            state.applied_menu = copy.menu;
    });
    log::debug(kTrayLogTarget, "tray apply: icon={} menu={} busy={} took={}", plan->icon_changed ? copy.icon : "unchanged",
        plan->menu_changed ? "rebuilt" : "unchanged", copy.menu.busy,
        duration_text(std::chrono::steady_clock::now() - started));
}

void TrayController::set_visibility(bool visible)
{
    auto const tray = backend();
    if (!tray) {
        log::error(kTrayLogTarget, "Failed to set tray visibility: {}", "the tray icon does not exist");
        return;
    }
    if (auto set = tray->set_visible(visible); !set)
        log::error(kTrayLogTarget, "Failed to set tray visibility: {}", set.error().message());
    else
        log::info(kTrayLogTarget, "Tray visibility set to: {}", visible);
}

}
