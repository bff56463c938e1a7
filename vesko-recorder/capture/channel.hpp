#pragma once

#include "utils/channel.hpp"

namespace vesko::recorder {

using korvid::utils::Channel;
using RecvStatus = korvid::utils::ChannelStatus;

// A signal that carries no message: the waiter sees it when the holder drops its end.
using EndedSignal = Channel<bool>;

}
