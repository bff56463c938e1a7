/*
 * Keeps an in-memory log of what passes through the events and notices services. Emitting,
 * storing, raising and clearing append records under one lock, and the readers return copies. One
 * recorder stands behind both services, so events and notices stay in a single sequence in arrival
 * order.
 */
#include "managers/transcription/services.hpp"

namespace korvid::managers::transcription {

void RecordingServices::emit(std::string_view event, Json const& payload)
{
    std::lock_guard lock(m_lock);
    m_records.push_back({ "event", std::string(event), payload, std::nullopt });
}

void RecordingServices::store(Notice const& notice)
{
    std::lock_guard lock(m_lock);
    m_records.push_back({ "store", {}, Json(), notice });
}

void RecordingServices::raise(Notice const& notice)
{
    std::lock_guard lock(m_lock);
    m_records.push_back({ "raise", {}, Json(), notice });
}

void RecordingServices::clear(NoticeSource source, std::optional<NoticeCode> code)
{
    std::lock_guard lock(m_lock);
    // A clear without a code is recorded as ModelLoadFailed, so the record looks the same as an
    // explicit clear of that code.
    m_records.push_back({ "clear", {}, Json(), Notice { code.value_or(NoticeCode::ModelLoadFailed), NoticeLevel::Error, source, std::nullopt } });
}

std::vector<RecordingServices::Record> RecordingServices::records() const
{
    std::lock_guard lock(m_lock);
    return m_records;
}

std::vector<Json> RecordingServices::events(std::string_view name) const
{
    std::lock_guard lock(m_lock);
    std::vector<Json> result;
    for (auto const& record : m_records) {
        if (record.kind == "event" && record.name == name)
            result.push_back(record.payload);
    }
    return result;
}

TranscriptionServices recording_services(std::shared_ptr<RecordingServices> recorder)
{
    // The callbacks stay empty, which the manager reads as no recording and no overlay.
    TranscriptionServices services;
    services.events = recorder;
    services.notices = recorder;
    return services;
}

}
