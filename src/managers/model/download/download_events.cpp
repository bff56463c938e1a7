/*
 * Turns the raw counts of one download into the progress record and events that are sent out. The
 * sink made here is called with a phase and a record: for progress it recomposes the record
 * against the target, so earlier files and a fixed total are included, and for verification it
 * sends the model id alone.
 */
#include "utils/json.hpp"

#include "managers/model/download/download_events.hpp"

#include "events/send.hpp"
#include "utils/record_fields.hpp"

#include <algorithm>
#include <cmath>

namespace korvid::managers::model::download {

Json DownloadProgress::to_json() const
{
    return KORVID_WRITE_RECORD(KORVID_DOWNLOAD_PROGRESS_FIELDS, *this, fields::Form::Interface);
}

DownloadProgress compose_download_progress(DownloadTarget const& target, std::uint64_t downloaded, std::uint64_t total,
    std::optional<double> rate)
{
    DownloadProgress progress;
    progress.model_id = target.model_id;
    progress.downloaded = target.bytes_before + downloaded;
    auto const base = target.total_override ? *target.total_override : target.bytes_before + total;
    // With 100 bytes before, 50 of 400 downloaded becomes 150 of 500, or 30 percent. The max keeps
    // the total from falling below the count, so the percentage cannot pass 100 even when total is
    // 0 or the override is too small.
    progress.total = std::max(progress.downloaded, base);
    progress.percentage = progress.total == 0
        ? 0.0
        : static_cast<double>(progress.downloaded) / static_cast<double>(progress.total) * 100.0;
    progress.bytes_per_sec = rate;
    return progress;
}

DownloadEventSink make_download_event_sink(EmitEvent emit, DownloadTarget const& target)
{
    return [emit = std::move(emit), &target, model_id = target.model_id](
               DownloadPhase phase, DownloadProgress const& record) {
        switch (phase) {
        case DownloadPhase::Progress:
            events::send_through<events::ModelDownloadProgress>(emit,
                compose_download_progress(target, record.downloaded, record.total, record.bytes_per_sec));
            return;
        case DownloadPhase::VerificationStarted:
            events::send_through<events::ModelVerificationStarted>(emit, model_id);
            return;
        case DownloadPhase::VerificationCompleted:
            events::send_through<events::ModelVerificationCompleted>(emit, model_id);
            return;
        }
    };
}

}
