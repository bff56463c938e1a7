/*
 * Lays out the engine's state as plain structs without virtual calls. A model joins a description
 * of its abilities to the device it runs on; a session points back to its model and holds the
 * latest results beside the state of one stream. The links between them are raw pointers that free
 * nothing, so a model has to outlive its sessions.
 */
#pragma once

// Internal state behind the opaque handles of transcribe.h.

#include "recognition.hpp"
#include "test_hooks.hpp"
#include "tone_codec.hpp"
#include "transcribe.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

struct transcribe_device {
    std::string name;
    std::string description;
    std::string kind;
    std::optional<std::string> device_id;
    std::string backend_name;
    std::uint64_t memory_total { 0 };
    std::int32_t type { TRANSCRIBE_DEVICE_CPU };
};

namespace transcribe::reference {

enum class ModelRole { Recogniser, Vad, LanguageId };

// Abilities start switched off, so whoever fills this in must turn on each one the model has.
struct ModelDescription {
    ModelRole role { ModelRole::Recogniser };
    std::string arch;
    std::string variant;
    std::vector<std::string> languages;
    std::vector<std::string> translate_languages;
    std::int32_t max_timestamp_kind { TRANSCRIBE_TIMESTAMPS_TOKEN };
    bool streaming { false };
    bool translate { false };
    bool language_detect { false };
    bool long_form { false };
    bool initial_prompt { false };
    bool vocabulary { false };
    std::int64_t max_audio_ms { 0 };
    std::int64_t max_stream_ms { 0 };
    std::vector<Fault> faults;
};

void log_message(int level, std::string const& text);

// Devices of the initialised back ends; device numbers never change once given.
std::vector<transcribe_device*> const& devices();
bool gpu_backends_initialised();

}

struct transcribe_model {
    transcribe::reference::ModelDescription description;
    transcribe_device* device { nullptr };
    // These arrays own no text: the strings they point to must stay unchanged for as long as the
    // pointers are in use.
    std::vector<char const*> language_pointers;
    std::vector<char const*> translate_pointers;

    // A model without a device counts as not on a GPU, while any type other than CPU, accelerators
    // included, counts as on one.
    bool on_gpu() const { return device && device->type != TRANSCRIBE_DEVICE_CPU; }
};

namespace transcribe::reference {

// Splits the transcript into a committed part and a tentative part, each kept as symbols and as
// text. The defaults describe a stream that has not begun.
struct Stream {
    int state { TRANSCRIBE_STREAM_IDLE };
    int commit_policy { TRANSCRIBE_COMMIT_AUTO };
    std::uint32_t agreement { 0 };
    std::vector<float> audio;
    std::vector<DecodedSymbol> committed;
    std::int64_t committed_end { 0 };
    std::deque<std::vector<DecodedSymbol>> history; // recent uncommitted hypotheses
    std::vector<DecodedSymbol> tentative;
    int revision { 0 };
    std::string full, committed_text, tentative_text;
};

struct Results {
    Recognition recognition;
    std::int32_t timestamp_kind { TRANSCRIBE_TIMESTAMPS_NONE };
    transcribe_timings timings {};
    bool non_finite { false };
};

}

struct transcribe_session {
    // Not owned, and has no default, so it must be set when the session is created.
    transcribe_model* model;
    transcribe::reference::Results results;
    transcribe::reference::Stream stream;
};
