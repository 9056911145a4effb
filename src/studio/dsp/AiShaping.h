#pragma once

#include "studio/StudioPart.h"
#include "studio/dsp/SlotFinishParams.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace torvalune::studio {

struct StudioAiPrep;

// Fits a part's 48 kHz AI audio to the part: converted to the render rate (unchanged at 48 kHz),
// cut or padded to guideSamples and made to follow the guide's 10 ms level (`reference`), then
// re-shaped toward the voice type's envelope warp, the guide's vowel colour (finish.vowelShape)
// and the extra target (used only when it holds 128 x frames values), run through the voice
// type's EQ, the de-hiss and the air cut (`out`). Reads TORVALUNE_STUDIO_NO_GUARD and
// TORVALUNE_STUDIO_NO_PHASE. Stateless; any number of parts at once.
void shapeAiAudio(std::vector<float> ai48k, const StudioPart& part, const double* guideRms,
                  std::size_t guideRmsCount, std::uint64_t guideSamples, const SlotFinishParams& finish,
                  std::vector<float>& reference, std::vector<float>& out,
                  const std::vector<float>* extraTarget = nullptr);

// The whole shaping of a sung part: shapeAiAudio, the result brought back to the reference's RMS,
// then the breath pass when prep.breathQuiet is set (its line on standard output with `profile`).
// Returns the part's audio at the render rate, guideSamples long.
std::vector<float> shapeAiPart(const StudioPart& part, const StudioAiPrep& prep, std::vector<float> ai48k,
                               const std::vector<float>* extraTarget = nullptr, bool profile = false);

struct BreathPassResult
{
    double silentSeconds = 0.0; // samples treated as silent / rate
    double breathSeconds = 0.0; // breath samples added / rate
};

// Silences the audio where the guide record is quiet (level below 0.01 or flagged), with a 20 ms
// moving-average crossfade, and adds the record's breath clips (its captured chunks) where they
// fall inside. `offset` is the audio's first sample on the guide render's timeline. A null record
// or one without levels leaves the audio alone.
BreathPassResult breathPass(float* audio, std::int64_t count, const SlotFinishParams& finish, std::int64_t offset);
BreathPassResult breathPass(std::vector<float>& audio, const SlotFinishParams& finish, std::int64_t offset);

// Lowers by `amount` dB every bin at or above 8 kHz and, in voiced frames, the bins between
// 1.5 and 8 kHz that lie between harmonics (0.18 .. 0.32 harmonics away ramps to the full cut).
// The frames are those of the spectral filter; f0 per analysis-grid frame. Same length out.
std::vector<float> dehiss(const std::vector<float>& audio, double sampleRate, const std::vector<float>& f0, int frames,
                          float amount);

// Makes the audio follow a 10 ms RMS envelope: a gain every 10 ms of (target / own)^0.75, at most
// 20, interpolated linearly between the points.
void matchLevelEnvelope(std::vector<float>& audio, const double* envelope, std::size_t count, double sampleRate);

// Band gains (128 x frames, band-major, natural log, each within +-2.3) that move the audio's
// smoothed envelope by `factor` along the frequency axis (factor > 1 raises the formants).
std::vector<float> envelopeWarpTarget(const std::vector<float>& audio44k, const std::vector<float>& f0, int frames,
                                      float factor);

// Band gains from `measured` toward `target` (both 128 x frames log-mel): both smoothed across
// bands, the difference clamped to +-2.3, then a 5-frame mean with mirrored ends.
std::vector<float> spectrumDifference(const std::vector<float>& target, const std::vector<float>& measured,
                                      const std::vector<float>& f0, int frames);

// The amount a per-singer list gives a singer: the list is "name:number,name:number,...", and
// the number after the first ",<singer>:" (the list read with a comma at both ends) counts, read
// as atof reads it and clamped to 0..kMaxFinishDb (NaN reads as 0); 0 when the singer is not listed.
inline constexpr double kMaxFinishDb = 40.0;
float finishAmountIn(std::string_view list, std::string_view singer);

// finish.dehiss from TORVALUNE_STUDIO_DEHISS (absent, empty or "-": none) and finish.airCut from
// TORVALUNE_STUDIO_AIR_CUT (absent or empty: none), for the singer as the timbre profile names it.
float dehissAmountFor(std::string_view singer);
float airCutAmountFor(std::string_view singer);

} // namespace torvalune::studio
