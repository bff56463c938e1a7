#pragma once

// One file of a model repository from the model hub into the shared hub cache: up to four
// attempts (four streams, then one), each watched for stalls, with back-off between them and a
// fall-back to the mirrors of the request through the direct download.

#include "managers/model/download/direct_download.hpp"
#include "managers/model/download/hub_client.hpp"
#include "managers/model/download/speed_tracker.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace korvid::managers::model::download {

// Streams per attempt; its length is the number of attempts.
inline constexpr std::array<std::size_t, 4> kHubAttemptStreams { 4, 1, 1, 1 };

struct HubProgressState {
    std::mutex mutex;
    std::optional<SpeedTracker> speed;
    SpeedTracker::Clock::time_point last_emit;
    SpeedTracker::Clock::time_point last_progress;
    std::uint64_t total { 0 };
    std::uint64_t downloaded { 0 };
};

// The progress object of one hub attempt; the stall watchdog shares its state.
class HubProgressReporter final : public HubFileProgress {
public:
    HubProgressReporter(DownloadTarget const&, EmitEvent, DownloadTimings const&);

    void init(std::uint64_t size, std::string_view filename) override;
    void update(std::uint64_t bytes) override;
    void finish() override;
    void emit(std::uint64_t downloaded, std::uint64_t total, std::optional<double> rate) const;

    std::shared_ptr<HubProgressState> const& state() const { return m_state; }

private:
    std::optional<std::uint64_t> m_total_override;
    std::string m_model_id;
    std::uint64_t m_bytes_before;
    EmitEvent m_emit;
    std::chrono::milliseconds m_spacing;
    std::shared_ptr<HubProgressState> m_state;
};

struct HubDownloadPlaces {
    std::filesystem::path models_dir;                                // where mirror downloads land
    std::function<std::vector<std::filesystem::path>()> cache_dirs; // the shared hub cache folders
};

// True: the file is in place (cache or models folder). False: the user's token fired.
Result<bool> download_from_hub(DownloadContext const&, HubDownloadPlaces const&, DownloadTarget const&,
    utils::CancelToken const& user_token);

}
