// Values of the microphone-environment presets. Sensitivity decides how quiet speech may be and
// still count (the voice detector's threshold and the level gate); the noise filter removes
// steady background sound; voice focus damps voices clearly quieter than the speaker's own.
//
// | environment | sensitivity | noise filter | voice focus | why                                              |
// |-------------|-------------|--------------|-------------|--------------------------------------------------|
// | home        | 80          | 20           | 0           | quiet room: take soft speech, filter lightly     |
// | normal      | 60          | 40           | 20          | most rooms: balanced                             |
// | office      | 45          | 60           | 50          | keyboards and colleagues: damp far voices        |
// | school      | 40          | 60           | 75          | own voice close to the microphone only           |
// | cafe        | 25          | 90           | 70          | constant noise, music, chatter: loud speech only |
// "custom" has no values of its own: it keeps whatever the sliders were set to.

import type { MicEnvironment } from "./bindings";

export type PresetValues = { mic_sensitivity: number; noise_filter_strength: number; voice_focus: number };

export const MIC_PRESETS: Record<Exclude<MicEnvironment, "custom">, PresetValues> = {
    home: { mic_sensitivity: 80, noise_filter_strength: 20, voice_focus: 0 },
    normal: { mic_sensitivity: 60, noise_filter_strength: 40, voice_focus: 20 },
    office: { mic_sensitivity: 45, noise_filter_strength: 60, voice_focus: 50 },
    school: { mic_sensitivity: 40, noise_filter_strength: 60, voice_focus: 75 },
    cafe: { mic_sensitivity: 25, noise_filter_strength: 90, voice_focus: 70 },
};

export function presetValues(environment: MicEnvironment): PresetValues | null {
    return environment === "custom" ? null : MIC_PRESETS[environment];
}
