#pragma once

// Storing a whole dictation profile received from the user interface. This half of the module
// depends on the application settings; the record itself (korvid_settings.hpp) does not.

#include "korvid/settings/korvid_settings.hpp"
#include "settings/settings.hpp"

namespace korvid::settings {

// Puts `profile` in place of the stored one and brings the custom words in step with the
// dictionary (the old terms leave, the new ones join), as one serialised read-change-write, so
// a concurrent change of another setting survives. An empty `cloud_asr_api_key` keeps the key
// held in the credential store; a non-empty one replaces it there. Returns the profile stored
// before (its key blank), for callers that react to a changed value.
KorvidSettings store_korvid_profile(SettingsStore&, KorvidSettings profile);

}
