#pragma once

#include "utils/channel.hpp"

namespace korvid::engine_supervisor {

using utils::Channel;
using utils::ChannelStatus;

}
