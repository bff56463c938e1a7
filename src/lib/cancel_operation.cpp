/*
 * Hands a cancel request to the dictation pipeline, or only logs it while `app.dictation` is still
 * empty.
 */
#include "lib/cancel_operation.hpp"

#include "actions/actions.hpp"
#include "lib/run.hpp"
#include "utils/logging.hpp"

namespace korvid {

void cancel_current_operation(App& app)
{
    if (!app.dictation) {
        log::debug(kAppLogTarget, "Cancellation before the dictation pipeline exists: nothing to stop");
        return;
    }
    actions::cancel_current_operation(*app.dictation);
}

}
