/*
 * Gives the background job its blank-text test and its pause, which polls the dictation state and
 * watches the job's cancel token between polls.
 */
#include "managers/history/job_support.hpp"

#include "utils/utf8.hpp"

#include <cstdint>

namespace korvid::managers::history {

bool is_blank(std::string_view utf8)
{
    return utils::trim_unicode_white_space(utf8).empty();
}

bool wait_while_dictation_active(utils::CancelToken const& job_cancel, DictationActivityReader const& dictation_active,
    std::chrono::milliseconds poll_interval)
{
    if (job_cancel.is_cancelled())
        return false;
    for (;;) {
        auto const active = dictation_active ? dictation_active() : std::nullopt;
        // Without a reader or a tray state there is nothing to wait for.
        if (!active || !*active)
            return true;
        // Wakes at once on a cancellation instead of finishing the poll interval.
        if (job_cancel.wait_for(poll_interval))
            return false;
    }
}

}
