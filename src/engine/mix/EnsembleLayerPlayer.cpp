/*
 * Plays recorded ensemble audio as a layer under the single singers. The free functions reduce a
 * list of singers to one vowel and level, and turn a level into a layer gain; render takes a
 * vowel, pitch, power and gain, picks the nearest unit and resamples it to the pitch. Voice 0
 * holds the current unit and voice 1 the one fading out. Voices keep pointers to bank units
 * between calls, so those units must stay alive until they are no longer used or clear has run.
 */
#include "engine/mix/EnsembleLayerPlayer.h"

#include "banks/SingerSourceBank.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

bool hasAudio(const BankUnit& unit) noexcept
{
    return unit.sample != nullptr && !unit.sample->samples.empty();
}

// A point of the unit's audio as a sample index within [0, size].
double clampIndex(std::int32_t index, double size) noexcept
{
    return std::clamp(static_cast<double>(index), 0.0, size);
}

} // namespace

EnsembleTarget ensembleTarget(const EnsembleSinger* singers, std::int32_t count) noexcept
{
    EnsembleTarget target;
    if (count <= 0)
        return target;
    float sum = 0.0f;
    const EnsembleSinger* loudest = nullptr;
    for (std::int32_t i = 0; i < count; ++i)
    {
        sum += singers[i].envelope;
        // The strict comparison lets the first of equally loud singers win, and the first singer
        // is taken even at envelope 0, so loudest is set after the loop.
        if (loudest == nullptr || singers[i].envelope > loudest->envelope)
            loudest = &singers[i];
    }
    std::size_t row = 0;
    for (std::size_t r = 1; r < 3; ++r)
        if (loudest->vowelWeights[r] > loudest->vowelWeights[row])
            row = r;
    target.vowel = loudest->vowelRows[row];
    target.averageLevel = sum / static_cast<float>(count);
    return target;
}

float ensembleLayerGain(std::int32_t sounding, float smoothedLevel, float body, float sectionGain) noexcept
{
    // Voices that are not in phase add in power, so level grows with the root of their number: 16
    // singers give 4 times one singer's level. A count of 0 is treated as 1.
    return std::sqrt(static_cast<float>(std::max<std::int32_t>(sounding, 1))) * smoothedLevel * body * sectionGain;
}

float ensembleDefaultPitch(std::int32_t section) noexcept
{
    // (62 + 79) / 2, (55 + 72) / 2, (48 + 67) / 2, (41 + 60) / 2, truncated.
    constexpr float kCentres[4] = {70.0f, 63.0f, 57.0f, 50.0f};
    return kCentres[std::clamp<std::int32_t>(section, 0, 3)];
}

void EnsembleLayerPlayer::clear() noexcept
{
    voices = {};
    // With no current unit, the next one starts at full fade from the beginning of its audio
    // instead of crossfading in.
    current = nullptr;
    lastGain = 0.0f;
}

// Audio thread.
void EnsembleLayerPlayer::render(float* out, std::int32_t n, const BankUnitSet* units, std::int32_t vowel,
                                 float midiPitch, float power, float gain) noexcept
{
    if (n <= 0)
        return;
    std::fill(out, out + n, 0.0f);
    // A gain of 0 after an audible block still renders once, so the ramp can reach silence without
    // a click.
    if (units == nullptr || units->ensembleUnits.empty() || (gain <= 0.0f && lastGain <= 1e-4f))
    {
        lastGain = 0.0f;
        return;
    }

    const float targetHz = 440.0f * std::exp2((midiPitch - 69.0f) / 12.0f);
    const BankUnit* next = units->nearestEnsembleUnit(vowel, targetHz, power);
    // Without a usable replacement, the current unit simply plays on.
    if (next != nullptr && next != current && hasAudio(*next))
    {
        // An older unit still fading out is dropped at once.
        voices[1] = voices[0];
        voices[1].fadeTarget = 0.0f;
        Voice& fresh = voices[0];
        fresh.unit = next;
        fresh.fadeTarget = 1.0f;
        if (current != nullptr)
        {
            fresh.fade = 0.0f;
            // Starting at the sustain point skips the recorded onset, which would otherwise sound
            // again at each change of unit.
            fresh.position = clampIndex(next->sample->sustainStart, static_cast<double>(next->sample->samples.size()));
        }
        else
        {
            fresh.fade = 1.0f;
            fresh.position = 0.0;
        }
        current = next;
    }

    // A full fade lasts 80 ms and moves once per block: 480 samples at 48 kHz give steps of 0.125.
    // The gain, by contrast, is ramped per sample.
    const float fadeStep = static_cast<float>(n) / (0.08f * static_cast<float>(sampleRate));
    const float gainStep = (gain - lastGain) / static_cast<float>(n);
    for (Voice& voice : voices)
    {
        if (voice.unit == nullptr)
            continue;
        if (voice.fade < voice.fadeTarget)
            voice.fade = std::min(voice.fade + fadeStep, voice.fadeTarget);
        else
            voice.fade = std::max(voice.fade - fadeStep, voice.fadeTarget);

        const SampleData* audio = voice.unit->sample.get();
        if (audio != nullptr && !audio->samples.empty())
        {
            const float* samples = audio->samples.data();
            const auto size = static_cast<double>(audio->samples.size());
            // Loop points outside the audio are taken to its ends.
            const double loopStart = clampIndex(audio->sustainStart, size);
            const double loopEnd = clampIndex(audio->sustainEnd, size);
            const bool loops = loopStart < loopEnd;
            const double loopLength = loopEnd - loopStart;
            const auto loopFirst = static_cast<std::size_t>(std::min(loopStart, size - 1.0));
            const double audioPitch = std::max(static_cast<double>(audio->sourcePitch), 1e-6);
            // The source pitch in Hz becomes a MIDI note, and the distance in semitones a speed:
            // 220 Hz is note 57, so singing 60 plays at 2^(3/12) = 1.189, then scaled by the ratio
            // of the sample rates.
            const double rate = std::exp2((static_cast<double>(midiPitch) - (12.0 * std::log2(audioPitch / 440.0) + 69.0)) / 12.0)
                                * audio->sampleRate / static_cast<double>(sampleRate);
            // A unit without a pitch (or a rate that leaves the audio within one sample) plays
            // silence: its position stays where it is rather than running off.
            if (audio->sourcePitch > 0.0f && std::isfinite(rate) && rate < size)
            {
                // Brings units to a common RMS of 0.1: one recorded at 0.05 is doubled. The floor
                // limits the boost of near-silent audio to 1000 times.
                const float level = 0.1f / std::max(audio->rms, 1e-4f) * voice.fade;
                double position = voice.position;
                for (std::int32_t k = 0; k < n; ++k)
                {
                    const double at = std::floor(position);
                    // Inside a loop that ends at the last sample, the next sample is its start.
                    if (at >= 0.0 && (at + 1.0 < size || (loops && at < loopEnd)))
                    {
                        const auto i = static_cast<std::size_t>(at);
                        const float nextSample = at + 1.0 < size ? samples[i + 1] : samples[loopFirst];
                        const auto t = static_cast<float>(position - at);
                        const float v = samples[i] + (nextSample - samples[i]) * t;
                        out[k] += v * level * (lastGain + static_cast<float>(k) * gainStep);
                    }
                    position += rate;
                    if (loops && position >= loopEnd)
                        position = loopStart + std::fmod(position - loopStart, loopLength);
                    else if (!loops && position > size)
                        position = size; // ran out: stays silent
                }
                voice.position = position;
            }
        }
        if (voice.fade <= 0.0f && voice.fadeTarget <= 0.0f)
            voice.unit = nullptr;
    }
    // The ramp stops one step short of gain, so the next block's first sample lands exactly on it.
    lastGain = gain;
}

} // namespace torvalune
