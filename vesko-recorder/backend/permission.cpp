/*
 * Works out the microphone consent from three stored switches, each read through the given store,
 * and counts a value that is missing or too long as unreadable.
 */
#include "vesko-recorder/backend/permission.hpp"

#include <array>

namespace vesko::recorder {

namespace {

constexpr std::size_t kMaxUnits = 15;

// UTF-16 code units of a UTF-8 text: one per character, two for those beyond the BMP.
std::size_t utf16_units(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto const lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length, so the text is taken to be valid UTF-8: a
        // 4-byte character counts as 2 units, a shorter one as 1.
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

}

std::optional<std::string> query_consent_value(ConsentStore const& store, ConsentRoot root, std::string_view key_path)
{
    auto value = store.read_value(root, key_path);
    if (!value || utf16_units(*value) > kMaxUnits)
        return std::nullopt;
    return value;
}

MicrophoneConsent microphone_consent(ConsentStore const& store)
{
    std::string const desktop = std::string(kConsentKeyPath) + kConsentDesktopSuffix;
    std::array<std::optional<std::string>, 3> const values {
        query_consent_value(store, ConsentRoot::LocalMachine, kConsentKeyPath),
        query_consent_value(store, ConsentRoot::CurrentUser, kConsentKeyPath),
        query_consent_value(store, ConsentRoot::CurrentUser, desktop),
    };
    bool all_allow = true;
    for (auto const& value : values) {
        // A single "Deny" wins even after an unreadable value: nothing, "Allow", "Deny" gives
        // Denied, while "Allow", nothing, "Allow" ends as Unknown.
        if (value && *value == "Deny")
            return MicrophoneConsent::Denied;
        all_allow = all_allow && value && *value == "Allow";
    }
    return all_allow ? MicrophoneConsent::Allowed : MicrophoneConsent::Unknown;
}

}
