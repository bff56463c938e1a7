#pragma once

// The microphone consent switches: three small text values, read through a store so that
// tests inject other answers. Linux has no consent switch; its store answers "Allow".

#include "vesko-recorder/backend/backend.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesko::recorder {

enum class ConsentRoot { LocalMachine, CurrentUser };

inline constexpr char kConsentKeyPath[]
    = "Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
inline constexpr char kConsentDesktopSuffix[] = "\\NonPackaged";

// Where the switches live: the string value "Value" under a key, or nothing.
class ConsentStore {
public:
    virtual ~ConsentStore() = default;
    virtual std::optional<std::string> read_value(ConsentRoot, std::string_view key_path) const = 0;
};

// The Linux store: every switch reads "Allow".
class AllowingConsentStore final : public ConsentStore {
public:
    std::optional<std::string> read_value(ConsentRoot, std::string_view) const override { return std::string("Allow"); }
};

// The switch's text, or nothing when it cannot be read or does not fit the 16-unit buffer
// (15 UTF-16 code units and the terminator).
std::optional<std::string> query_consent_value(ConsentStore const&, ConsentRoot, std::string_view key_path);

// Denied when any readable switch is exactly "Deny"; allowed when all three are exactly "Allow".
MicrophoneConsent microphone_consent(ConsentStore const&);

}
