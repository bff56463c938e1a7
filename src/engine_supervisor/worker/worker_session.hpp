#pragma once

// The worker's engine state and the handling of each request: at most one loaded model with one
// session, and at most one live stream on it.

#include "engine_supervisor/engine/engine_model.hpp"
#include "engine_supervisor/protocol/messages.hpp"

#include <optional>
#include <span>
#include <string>

namespace korvid::engine_supervisor::worker {

class WorkerSession {
public:
    explicit WorkerSession(std::optional<std::string> backend_error) : m_backend_error(std::move(backend_error)) {}
    ~WorkerSession() { release(); }
    WorkerSession(WorkerSession const&) = delete;
    WorkerSession& operator=(WorkerSession const&) = delete;

    protocol::Response handle(protocol::Request const&, std::span<float const> samples);
    bool stream_open() const { return m_stream_open; }
    // Leaves an open stream (resetting it in the engine) and frees session and model.
    void release();

private:
    protocol::Response hello(protocol::HelloRequest const&);
    protocol::Response load(protocol::LoadRequest const&);
    protocol::Response run(protocol::RunRequest const&, std::span<float const>);
    protocol::Response begin_stream(protocol::StreamBeginRequest const&);
    protocol::Response feed(std::span<float const>);
    protocol::Response finalize(protocol::FinalizeRequest const&);
    protocol::Response reset_stream();
    void leave_stream();
    void release_model();
    protocol::Transcript read_transcript() const;

    std::optional<std::string> m_backend_error;
    engine::EngineModel m_model;
    transcribe_session* m_session { nullptr };
    std::optional<protocol::LoadedInfo> m_loaded;
    bool m_stream_open { false };
    bool m_stream_mark { false };
};

// The devices the engine lists, numbered by their engine device number.
std::vector<protocol::DeviceInfo> list_engine_devices();
std::optional<protocol::DeviceInfo> describe_engine_device(transcribe_device const*, std::optional<std::uint64_t> index);

protocol::Response engine_error_response(engine::EngineFailure const&);

}
