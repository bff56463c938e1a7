#pragma once

// The PulseAudio back end (also served by PipeWire's PulseAudio server). Device ids are source
// names; every stream runs on its own threaded main loop, whose thread alone calls the stream's
// callbacks.

#include "vesko-recorder/backend/backend.hpp"
#include "vesko-recorder/backend/classify.hpp"
#include "vesko-recorder/backend/permission.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesko::recorder {

inline constexpr char kPulseBackendName[] = "PulseAudio";
inline constexpr char kPulseTarget[] = "vesko_recorder::backend::pulse";

// Sees every source listing that fetch_config makes: it may drop entries by name or fail the
// listing with an error. Tests use it to stand for a default source that appears after the
// listing or a listing the server refuses.
using SourceListingHook = std::function<std::optional<LayerError>(std::vector<std::string>& source_names)>;

class PulseBackend final : public CaptureBackend {
public:
    explicit PulseBackend(std::shared_ptr<ConsentStore> consent = std::make_shared<AllowingConsentStore>(),
        SourceListingHook listing_hook = {});

    Expected<std::vector<InputDevice>, BackendError> list_input_devices() override;
    Expected<std::unique_ptr<OpenedDevice>, BackendError> fetch_config(std::optional<std::string> device_id) override;
    MicrophoneConsent check_microphone_access() override { return microphone_consent(*m_consent); }
    bool checks_consent_at_start() const override { return false; }

private:
    std::shared_ptr<ConsentStore> m_consent;
    SourceListingHook m_listing_hook;
};

// PulseAudio error codes as the audio layer's categories; `during_stream` makes a lost server
// connection an invalidated stream rather than an unavailable host.
LayerErrorCategory pulse_error_category(int pa_error, bool during_stream);

}
