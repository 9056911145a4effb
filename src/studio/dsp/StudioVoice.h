#pragma once

#include "studio/StudioPart.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace torvalune {
struct PhraseCache;
class TimbreProfile;
}

namespace torvalune::studio {

// What every part's STUDIO voice of one render shares, read-only.
struct StudioVoiceContext
{
    const std::vector<StudioPart>* parts = nullptr; // analysed, with singer and tract chosen
    const PhraseCache* guides = nullptr;            // the guide audio, one buffer per slot
    double sampleRate = 48000.0;                    // of the guides and of the output
    std::uint64_t arrangementSeed = 0;
    float popPreference = 0.0f;
    const std::vector<std::int32_t>* timbreClasses = nullptr; // per lead content frame (50 per second)
    const TimbreProfile* profile = nullptr;
    std::string partsFolder;  // TORVALUNE_STUDIO_AI_PARTS; empty: none
    bool printProfile = false; // TORVALUNE_STUDIO_PROFILE present
    bool noGuard = false;      // TORVALUNE_STUDIO_NO_GUARD present
    bool noPhase = false;      // TORVALUNE_STUDIO_NO_PHASE present
};

// The context's environment flags and parts folder read from the process environment.
void readStudioVoiceEnvironment(StudioVoiceContext& context);

// The STUDIO voice of one part: its guide re-shaped toward the chosen singer's envelope for the
// lead's timbre class, the part's pitch and loudness, at the guide's RMS; or, when the parts
// folder holds a readable slot_NN.wav, that file (its samples taken at the render's rate) through
// the filter's phase and high-note steps at its own RMS. `out` gets the guide's length. The clock
// is moved to the time of the return, with or without profiling. Throws what the profile throws
// (a missing weight).
void finishSlot(const StudioVoiceContext& context, int part, std::vector<float>& out,
                std::chrono::steady_clock::time_point& clock);

// The band gains toward a target: clamp(target - smoothBandEnvelope(measured), +-2.3), then a
// 5-frame mean per band with the frames beyond the ends mirrored (-1 reads 0, frames reads
// frames - 1). Both spectra 128 x frames, band-major; only the measured side is smoothed.
std::vector<float> targetDifference(const std::vector<float>& target, const std::vector<float>& measured,
                                    const std::vector<float>& f0, int frames);

// The 128-band envelope read at each band's centre frequency divided by tract, linearly between
// the bands around it; tract 1.0 copies it.
void warpEnvelope(const float* env, float tract, float* out);

} // namespace torvalune::studio
