#pragma once
// The mute of the system's default output (the PulseAudio default sink). Every call is bounded;
// an unreachable server is an error, never a wait.

#include "utils/result.hpp"

namespace korvid::audio_feedback {

Result<void> set_output_mute(bool mute);
Result<bool> output_muted();

}
