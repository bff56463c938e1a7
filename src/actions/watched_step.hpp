#pragma once

// A long step of a dictation (a model request, the hook) run on the blocking pool while the
// caller watches it: every slice the caller asks whether to give up (a cancellation, a time
// limit); giving up cancels the step's token and abandons it, its answer is never used.

#include "utils/cancel.hpp"
#include "utils/logging.hpp"
#include "utils/oneshot.hpp"
#include "utils/task_runner.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace korvid::actions {

template<typename T>
struct WatchedResult {
    std::optional<T> value; // none when the step gave up or failed
    bool gave_up { false };
    std::string failure;    // what the step threw
};

template<typename T>
WatchedResult<T> run_watched(utils::TaskRunner& pool, std::string name, std::function<T(utils::CancelToken const&)> step,
    std::function<bool()> give_up, std::chrono::milliseconds slice)
{
    auto [sender, receiver] = utils::OneShot<WatchedResult<T>>::make();
    auto shared_sender = std::make_shared<typename utils::OneShot<WatchedResult<T>>::Sender>(std::move(sender));
    auto handle = pool.spawn(std::move(name), [step = std::move(step), shared_sender](utils::CancelToken const& token) {
        WatchedResult<T> result;
        try {
            result.value = step(token);
        } catch (std::exception const& error) {
            result.failure = error.what();
        } catch (...) {
            result.failure = "unknown failure";
        }
        shared_sender->send(std::move(result));
    });
    for (;;) {
        if (give_up()) {
            handle.cancel();
            WatchedResult<T> abandoned;
            abandoned.gave_up = true;
            return abandoned;
        }
        utils::ReceiveStatus status {};
        auto got = receiver.receive_for(slice, &status);
        if (got)
            return std::move(*got);
        if (status == utils::ReceiveStatus::SenderDropped) {
            WatchedResult<T> lost;
            lost.failure = "the step ended without a result";
            return lost;
        }
    }
}

}
