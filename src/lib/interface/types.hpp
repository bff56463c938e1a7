#pragma once

// The registration step of every named type that crosses to the web front end. Each one
// describes its type once per type map (see `TypeMap::define`) and returns a reference to it.

#include "lib/interface/type_map.hpp"

namespace korvid::interface::types {

// Payloads of the typed events and the types they bring.
TypeRef history_update_payload(TypeMap&);
TypeRef transcription_job(TypeMap&);
TypeRef transcription_job_status(TypeMap&);
TypeRef stream_text_event(TypeMap&);
TypeRef stream_phase_event(TypeMap&);
TypeRef stream_phase(TypeMap&);
TypeRef stream_work_kind(TypeMap&);
TypeRef recording_state_event(TypeMap&);
TypeRef recording_phase(TypeMap&);
TypeRef transcription_complete_event(TypeMap&);
TypeRef transcription_outcome(TypeMap&);
TypeRef notices_changed(TypeMap&);

// Payloads of the plain events and the types they bring.
TypeRef download_progress(TypeMap&);
TypeRef download_failed(TypeMap&);
TypeRef model_state_event(TypeMap&);
TypeRef settings_changed(TypeMap&);
TypeRef local_llm_progress(TypeMap&);
TypeRef key_recording_event(TypeMap&);
TypeRef overlay_mode(TypeMap&);
TypeRef overlay_appearance(TypeMap&);

// The shell bridge's window control.
TypeRef window_action(TypeMap&);
TypeRef window_edge(TypeMap&);

// Notices, history entries and shortcut results.
TypeRef notice(TypeMap&);
TypeRef notice_code(TypeMap&);
TypeRef notice_level(TypeMap&);
TypeRef notice_source(TypeMap&);
TypeRef history_entry(TypeMap&);
TypeRef language_source(TypeMap&);
TypeRef binding_response(TypeMap&);
TypeRef shortcut_binding(TypeMap&);
TypeRef implementation_change_result(TypeMap&);
TypeRef shortcut_binding_instructions(TypeMap&);
TypeRef session_diagnostics(TypeMap&);

// Shortcut, language, provider and prompt types.
TypeRef shortcut_activation(TypeMap&);
TypeRef language_detection_mode(TypeMap&);
TypeRef post_process_api_format(TypeMap&);
TypeRef llm_prompt(TypeMap&);

// The dictation profile.
TypeRef korvid_settings(TypeMap&);
TypeRef cleanup_level(TypeMap&);
TypeRef korvid_styles(TypeMap&);
TypeRef tone_style(TypeMap&);
TypeRef snippet(TypeMap&);
TypeRef app_rule(TypeMap&);
TypeRef window_controls(TypeMap&);
TypeRef mic_environment(TypeMap&);

// Models, devices, permissions and setting enumerations.
TypeRef model_info(TypeMap&);
TypeRef model_source(TypeMap&);
TypeRef audio_device(TypeMap&);
TypeRef permission_access(TypeMap&);
TypeRef app_category(TypeMap&);
TypeRef translucency(TypeMap&);
TypeRef vad_backend(TypeMap&);
TypeRef chinese_script(TypeMap&);
TypeRef transcribe_accelerator_setting(TypeMap&);
TypeRef log_level(TypeMap&);
TypeRef model_unload_timeout(TypeMap&);

// The application settings and the types only they bring.
TypeRef app_settings(TypeMap&);
TypeRef sound_theme(TypeMap&);
TypeRef overlay_position(TypeMap&);
TypeRef recording_retention_period(TypeMap&);
TypeRef paste_method(TypeMap&);
TypeRef clipboard_handling(TypeMap&);
TypeRef auto_submit_key(TypeMap&);
TypeRef post_process_provider(TypeMap&);
TypeRef secret_map(TypeMap&);
TypeRef theme(TypeMap&);
TypeRef keyboard_implementation(TypeMap&);
TypeRef typing_tool(TypeMap&);
TypeRef overlay_style(TypeMap&);
TypeRef session_override(TypeMap&);

// Results of single commands.
TypeRef available_accelerators(TypeMap&);
TypeRef gpu_device_option(TypeMap&);
TypeRef custom_sounds(TypeMap&);
TypeRef keyboard_diagnostic_report(TypeMap&);
TypeRef korvid_today_stats(TypeMap&);
TypeRef korvid_window_info(TypeMap&);
TypeRef korvid_storage_status(TypeMap&);
TypeRef language_status(TypeMap&);
TypeRef auto_unavailable_reason(TypeMap&);
TypeRef local_llm_status(TypeMap&);
TypeRef model_load_status(TypeMap&);
TypeRef paginated_history(TypeMap&);
TypeRef retired_model(TypeMap&);
TypeRef secure_input_status(TypeMap&);
TypeRef training_info(TypeMap&);
TypeRef windows_microphone_permission_status(TypeMap&);

}
