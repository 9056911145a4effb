/*
 * Turns a tone number and a voice class into up to four equaliser bands plus two source factors,
 * then into filter coefficients. voiceEqPreset is a pure lookup that draws on the measured table
 * for tones 1 to 3 and on fixed numbers for tone 4. applyVoiceEq calls it and picks a design
 * function per band, writing coefficients straight into the caller's cascade.
 */
#include "engine/voice/filters/VoiceEq.h"

namespace torvalune {

namespace {

constexpr float kShelfQ = 0.7071f;

struct SourceFactors
{
    float formant;
    float breath;
};

constexpr std::array<SourceFactors, 3> kTableToneFactors = {{{0.95f, 0.6f}, {1.04f, 0.5f}, {1.02f, 0.6f}}};

} // namespace

VoiceEqPreset voiceEqPreset(std::uint8_t tone, std::uint8_t voiceClass) noexcept
{
    VoiceEqPreset preset;
    const bool men = voiceClass == 1;
    if (tone >= 1 && tone <= 3)
    {
        // The test above keeps tone - 1 within 0 to 2. A row stores dB before Q while EqBand takes
        // Q before dB, hence r[4] ahead of r[3].
        const VoiceEqRow& r = VoiceEqTable[tone - 1u][men ? 0 : 1];
        preset.bands[0] = {EqBandKind::LowShelf, r[0], kShelfQ, r[1]};
        preset.bands[1] = {EqBandKind::Peaking, r[2], r[4], r[3]};
        preset.bands[2] = {EqBandKind::Peaking, r[5], r[7], r[6]};
        preset.bands[3] = {EqBandKind::HighShelf, r[8], kShelfQ, r[9]};
        preset.count = 4;
        preset.formantFactor = kTableToneFactors[tone - 1u].formant;
        preset.breathFactor = kTableToneFactors[tone - 1u].breath;
    }
    else if (tone == 4) // NASAL
    {
        preset.bands[0] = {EqBandKind::Peaking, men ? 260.0f : 300.0f, 1.4f, 2.0f};
        preset.bands[1] = {EqBandKind::Peaking, men ? 700.0f : 850.0f, 1.0f, -4.0f};
        preset.bands[2] = {EqBandKind::Peaking, men ? 3000.0f : 3300.0f, 2.2f, 6.0f};
        preset.bands[3] = {EqBandKind::HighShelf, 7000.0f, kShelfQ, -2.0f};
        preset.count = 4;
        // formantFactor keeps its default of 1 here.
        preset.breathFactor = 0.7f;
    }
    return preset;
}

void applyVoiceEq(BiquadCascade& cascade, std::uint8_t tone, std::uint8_t voiceClass, double sampleRate) noexcept
{
    const VoiceEqPreset preset = voiceEqPreset(tone, voiceClass);
    const auto fs = static_cast<float>(sampleRate);
    // With a count of 0 the loop designs nothing, and sections from count upward keep their old
    // coefficients.
    cascade.count = preset.count;
    for (std::int32_t i = 0; i < preset.count; ++i)
    {
        const EqBand& band = preset.bands[static_cast<std::size_t>(i)];
        BiquadSection& section = cascade.sections[static_cast<std::size_t>(i)];
        switch (band.kind)
        {
        case EqBandKind::LowShelf:
            lowShelfCoefficients(section, band.frequency, band.gainDb, fs);
            break;
        case EqBandKind::HighShelf:
            shelfCoefficients(section, band.frequency, band.gainDb, fs);
            break;
        default:
            peakingCoefficients(section, band.frequency, band.q, band.gainDb, fs);
            break;
        }
    }
}

} // namespace torvalune
