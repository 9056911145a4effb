/*
 * Turns a seed into lasting traits for each singer, and those traits into the timing, pitch,
 * vibrato and loudness of single notes, consonants, breaths and releases. makeSingerIdentity draws
 * the traits in sequence from one generator, and the table builders call it for each slot. The
 * per-event functions keep no state: they hash the singer's hash with a counter and their own
 * salt, so equal arguments give equal results in whatever order events are rendered.
 * SectionPerformance sets how far the singers stray from typical values.
 */
#include "engine/voice/SingerIdentity.h"

#include "analysis/partwriter/ChordVoicer.h"
#include "banks/DevelopmentBank.h"
#include "settings/HashCombine.h"
#include "settings/PhonemeTable.h"
#include "settings/dsp/Numbers.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

// Draw salts: the tag's ASCII letters read as a big-endian integer.
constexpr std::uint64_t kNoteSalt = 0x4E4F5445ull;       // NOTE
// Separate salts keep a note and a consonant with the same counter from sharing draws.
constexpr std::uint64_t kConsonantSalt = 0x434F4E53ull;  // CONS
constexpr std::uint64_t kBreathSalt = 0x425245415448ull; // BREATH
constexpr std::uint64_t kReleaseSalt = 0x52454Cull;      // REL
constexpr std::uint64_t kStaggerSalt = 0x5354414747ull;  // STAGG

constexpr float k2Pow24Inverse = 5.9604645e-8f; // 2^-24

float uniformHash(std::uint64_t x) noexcept
{
    // The top 24 bits fit a float exactly, so the result runs from 0 to 1 - 2^-24 and never
    // reaches 1.
    return static_cast<float>(mix64(x) >> 40) * k2Pow24Inverse;
}

// The identity generator: xorshift64* seeded from the singer's hash, the same step the
// development bank draws with.
struct IdentityDraws
{
    std::uint64_t state;

    float output() noexcept
    {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<float>((state * 0x2545F4914F6CDD1Dull) >> 40) * k2Pow24Inverse;
    }

    // Outliers land on the limit and are not redrawn: mean 1, sd 0.012 and a draw of 3 give 1.036,
    // which becomes 1.025.
    float gaussian(float mean, float sd, float lo, float hi) noexcept
    {
        return std::clamp(mean + approxGaussian(state) * sd, lo, hi);
    }
};

} // namespace

// Four uniform values summed, less their mean of 2, have variance 1/3; the factor, the square root
// of 3, makes it 1. The result stays within about ±3.46, so it has no far tails. Four values of
// 0.75 give 1.73.
float hashGaussian(std::uint64_t x) noexcept
{
    return (uniformHash(x) + uniformHash(x + 0x1234567ull) + uniformHash(x + 0xABCDEF01ull)
            + uniformHash(x + 0x777777777ull) - 2.0f)
           * 1.7320508f;
}

// With singersPerSection 3, indices 0 to 2 are principals with sources 0 to 2, and index 3 is a
// double that shares source 0. A count below 1 is taken as 1, which also keeps the modulo valid.
// The count does not enter the hash, but it decides which spreads apply.
SingerIdentity makeSingerIdentity(std::uint64_t seed, int section, int index, int singersPerSection) noexcept
{
    SingerIdentity id;
    id.slot = section * kSingersPerSection + index;
    id.section = section;
    id.index = index;
    id.hash = hashCombine(hashCombine(seed, static_cast<std::uint64_t>(section + 101)), static_cast<std::uint64_t>(index + 7));

    // A xorshift state of 0 would stay 0 for good; setting the lowest bit rules that out.
    IdentityDraws g{mix64(id.hash) | 1ull};
    const int m = std::max(1, singersPerSection);
    id.sourceIndex = index % m;
    const bool principal = index < m;

    if (principal)
        id.formantScale = g.gaussian(1.0f, 0.012f, 0.975f, 1.025f);
    else
    {
        // A value such as 1.01 is replaced by 0.975 or 1.025. That choice costs an extra draw,
        // which shifts the draws behind the fields that follow.
        id.formantScale = g.gaussian(1.0f, 0.035f, 0.93f, 1.07f);
        // A double never keeps its source's colour.
        if (std::fabs(id.formantScale - 1.0f) < 0.015f)
            id.formantScale = g.output() < 0.5f ? 0.975f : 1.025f;
    }
    // fs is a spread here, not a sample rate: doubles vary their single formants more than
    // principals do.
    const float fs = principal ? 0.008f : 0.02f;
    id.f1Scale = g.gaussian(1.0f, fs, 0.95f, 1.05f);
    id.f2Scale = g.gaussian(1.0f, fs, 0.95f, 1.05f);
    id.f3Scale = g.gaussian(1.0f, fs, 0.95f, 1.05f);

    // Every later field depends on the draws before it: keep this order.
    id.brightness = g.gaussian(0.0f, 0.4f, -1.0f, 1.0f);
    id.breathiness = g.gaussian(0.22f, 0.12f, 0.03f, 0.6f);
    id.levelDb = g.gaussian(0.0f, 1.3f, -3.0f, 3.0f);
    id.dynamicResponse = g.gaussian(1.0f, 0.15f, 0.6f, 1.3f);
    // Drawn here but applied to the ranges at the end; moving the draw would change the fields
    // after it.
    const float rangeShift = g.gaussian(0.0f, 1.2f, -2.0f, 2.0f);
    id.pitchBiasCents = g.gaussian(0.0f, 5.0f, -12.0f, 12.0f);
    id.loudSharpCents = g.gaussian(1.5f, 3.0f, -5.0f, 8.0f);
    // noteHumanisation divides this by 6, the mean used here, so an average singer gets a factor
    // of 1. timingSpread and its 9 are paired the same way.
    id.pitchSpread = g.gaussian(6.0f, 2.5f, 1.5f, 13.0f);
    id.scoopCents = g.gaussian(28.0f, 16.0f, 0.0f, 70.0f);
    id.glideMs = g.gaussian(75.0f, 25.0f, 30.0f, 150.0f);
    id.overshoot = g.gaussian(0.2f, 0.18f, 0.0f, 0.7f);
    id.driftCents = g.gaussian(5.5f, 2.0f, 1.5f, 11.0f);
    id.legatoGlideMs = g.gaussian(75.0f, 28.0f, 30.0f, 170.0f);
    id.vibratoRateHz = g.gaussian(section < 2 ? 5.3f : 5.1f, 0.6f, 4.0f, 6.9f);
    id.vibratoRateSpread = g.gaussian(0.25f, 0.1f, 0.05f, 0.5f);
    id.vibratoDepthCents = g.gaussian(20.0f, 9.0f, 4.0f, 50.0f);
    id.vibratoDepthSpread = g.gaussian(0.2f, 0.08f, 0.05f, 0.4f);
    id.vibratoDelayMs = g.gaussian(300.0f, 110.0f, 90.0f, 650.0f);
    id.rateJitter = g.gaussian(0.18f, 0.08f, 0.03f, 0.45f);
    id.vibratoPhase = g.output();
    id.timingBiasMs = g.gaussian(5.0f, 9.0f, -14.0f, 28.0f);
    id.timingSpread = g.gaussian(9.0f, 3.0f, 3.5f, 17.0f);
    id.releaseBiasMs = g.gaussian(0.0f, 14.0f, -30.0f, 35.0f);
    id.consonantBiasMs = g.gaussian(0.0f, 6.0f, -12.0f, 14.0f);
    id.consonantLevel = g.gaussian(1.0f, 0.18f, 0.6f, 1.4f);
    id.vowelDelayMs = g.gaussian(4.0f, 4.0f, 0.0f, 14.0f);
    id.attackSharpness = g.gaussian(0.5f, 0.2f, 0.0f, 1.0f);
    id.breathIntervalSec = g.gaussian(9.0f, 2.2f, 5.0f, 15.0f);
    id.breathLevel = g.gaussian(0.5f, 0.2f, 0.1f, 1.0f);
    id.breathLeadMs = g.gaussian(160.0f, 80.0f, 30.0f, 380.0f);
    id.vibratoChance = g.gaussian(0.55f, 0.25f, 0.05f, 1.0f);

    const SectionRange& r = sectionRanges[static_cast<std::size_t>(std::clamp(section, 0, kSectionCount - 1))];
    const auto s = static_cast<std::int32_t>(std::lround(rangeShift)); // halves away from zero
    id.rangeLowest = r.absLow;
    id.rangeLow = std::max(r.absLow, r.comfortLow + s);
    // The two tables name their levels differently: the ideal limits become the comfort limits
    // here, while the comfort limits become rangeLow and rangeHigh, held inside the absolute ones.
    id.comfortLow = r.idealLow + s;
    id.comfortHigh = r.idealHigh + s;
    id.rangeHigh = std::min(r.comfortHigh + s, r.absHigh);
    id.rangeHighest = r.absHigh;
    return id;
}

void rebuildSingerIdentities(SingerIdentityTable& table, std::uint64_t seed,
                             const std::array<std::int32_t, kSectionCount>& singersPerSection) noexcept
{
    table.seed = seed;
    for (int s = 0; s < kSectionCount; ++s)
    {
        SingerIdentitySection& section = table.sections[static_cast<std::size_t>(s)];
        section.section = s;
        // Slots beyond the section's singer count are filled too, as doubles.
        for (int i = 0; i < kSingersPerSection; ++i)
            section.singers[static_cast<std::size_t>(i)] =
                makeSingerIdentity(seed, s, i, singersPerSection[static_cast<std::size_t>(s)]);
    }
}

void buildSingerIdentities(SingerIdentityTable& table, std::uint64_t seed, int singersPerSection) noexcept
{
    // The four values stand for the four sections; a larger kSectionCount would leave the rest at
    // 0, which counts as 1 singer.
    rebuildSingerIdentities(table, seed, {singersPerSection, singersPerSection, singersPerSection, singersPerSection});
}

NoteShape noteHumanisation(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter,
                           float intensity, bool tied) noexcept
{
    const std::uint64_t h = hashCombine3(id.hash, counter, kNoteSalt);
    const float hu = clamp01(perf.human);
    const float lo = clamp01(perf.looseness);
    const float x = clamp01(intensity);
    // Vibrato traits keep at least 30 % of their individual difference even when human is 0;
    // traits weighted by hu then fall back to the typical value.
    const float hm = std::max(0.3f, hu);
    // The note draws are not all independent in effect: g2 shapes both scoop and vibrato delay,
    // and g4 both vibrato depth and level.
    const float g0 = hashGaussian(h);
    const float g1 = hashGaussian(h + 11);
    const float g2 = hashGaussian(h + 23);
    const float g3 = hashGaussian(h + 37);
    const float g4 = hashGaussian(h + 53);

    NoteShape n;
    // The 0.55 makes late entries more common than early ones. With looseness 0.35, human 0.5,
    // timingSpread 9, a bias of 5 ms and g0 at 0, this is 12.1 * 0.55 + 2.1, about 8.8 ms late.
    n.timingMs = (std::pow(lo, 1.2f) * 34.0f + 2.5f) * ((id.timingSpread / 9.0f - 1.0f) * hu + 1.0f) * (g0 + 0.55f)
                 + hu * id.timingBiasMs * (lo + 0.5f);
    if (tied)
        n.timingMs *= 1.1f;
    n.timingMs = std::clamp(n.timingMs, -30.0f, 110.0f);

    // Squaring the intensity holds the loudness-related sharpening back for strong notes: at 0.5 a
    // quarter of it applies.
    n.pitchCents = ((std::clamp(id.pitchSpread / 6.0f, 0.6f, 1.6f) - 1.0f) * hu + 1.0f) * (lo * 16.0f + 2.0f)
                       * (perf.pitchScatter * 2.0f + 1.0f) * g1
                   + (x * x * id.loudSharpCents + id.pitchBiasCents) * hu * (lo * 0.9f + 0.4f);
    n.pitchCents = std::clamp(n.pitchCents, -50.0f, 50.0f);

    if (!tied)
    {
        n.scoopCents = (std::fabs(g2) * 0.5f + 0.5f) * ((id.scoopCents - 18.0f) * hu + 18.0f)
                       * (lo * 0.7f + 0.5f + hu * 0.4f) * (perf.pitchScatter * 0.5f + 1.0f);
        // A quarter of the untied notes turn the scoop round at half size, so 20 cents become -10.
        if (uniformHash(h + 91) < 0.25f)
            n.scoopCents *= -0.5f; // lands from above
    }

    n.glideMs = (1.0f - (perf.power - 0.5f) * 0.35f) * ((id.glideMs - 65.0f) * hu + 65.0f)
                * (1.0f - perf.articulation * 0.3f);
    n.overshoot = hu * id.overshoot * 14.0f * (perf.power * 0.9f + 0.4f);
    if (tied)
        n.overshoot *= 1.3f;
    n.legatoGlideMs = ((id.legatoGlideMs - 70.0f) * hu + 70.0f) * (lo * 0.4f + 0.8f);

    const float r = g3 * id.vibratoRateSpread * (hu * 0.7f + 0.3f) + (id.vibratoRateHz - 5.5f) * hm + 5.5f;
    // Tight sections pull the rates together, by a fifth of the way to 5.2 Hz at looseness 0: 6.2
    // becomes 6.0. At looseness 1 nothing changes.
    n.vibratoRateHz = (1.0f - lo) * 0.2f * (5.2f - r) + r;

    // With vibrato at 0.5 and intensity at 0.6 the chance is the singer's own vibratoChance;
    // stronger notes raise it slightly.
    const bool full = uniformHash(h + 71) < clamp01((perf.vibrato - 0.5f) * 2.0f + id.vibratoChance + (x - 0.6f) * 0.25f);
    const float p = full ? 1.0f : 0.22f;
    // A note that misses the draw keeps a reduced vibrato: with hm at 0.5 the first factor is
    // 0.56, against 0.95 for a full one.
    n.vibratoDepthCents = ((p - 0.9f) * hm + 0.9f) * ((id.vibratoDepthCents - 22.0f) * hm + 22.0f)
                          * std::clamp(2.0f * perf.vibrato, 0.0f, 2.0f) * perf.vibratoDepth
                          * (g4 * id.vibratoDepthSpread * hu + 1.0f) * (x * 0.5f + 0.55f + (perf.power - 0.5f) * 0.5f);
    n.vibratoDepthCents = std::clamp(n.vibratoDepthCents, 0.0f, 90.0f);

    n.vibratoDelayMs = ((id.vibratoDelayMs - 280.0f) * hm + 280.0f) * (g2 * 0.3f * hu + 1.0f);
    if (tied)
        n.vibratoDelayMs *= 0.4f;

    // dynamicResponse pivots on intensity 0.5: a singer above 1 gets louder than the others on
    // strong notes and softer on weak ones.
    n.levelScale = std::clamp((id.dynamicResponse - 1.0f) * hu * (x - 0.5f) + hu * 0.12f * g4 + 1.0f, 0.6f, 1.4f);
    n.attackMs = std::clamp((((1.0f - id.attackSharpness) * 50.0f + 25.0f - 45.0f) * hu + 45.0f)
                                * (1.0f - perf.articulation * 0.5f) * (1.2f - perf.power * 0.5f),
                            8.0f, 160.0f);
    return n;
}

ConsonantShape consonantTiming(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter,
                               std::uint8_t phoneme) noexcept
{
    const std::uint64_t h = hashCombine3(id.hash, counter, kConsonantSalt);
    const float hu = clamp01(perf.human);
    const float lo = clamp01(perf.looseness);
    const float di = clamp01(perf.diction);

    ConsonantShape c;
    // Clear diction narrows the spread by up to 60 %. The last term adds up to 1.2 ms either way
    // whatever the settings, so onsets do not coincide exactly.
    c.onsetMs = hashGaussian(h) * (1.0f - di * 0.6f) * (lo * 0.8f + 0.2f) * 26.0f
                + hu * id.consonantBiasMs * (lo * 0.7f + 0.3f) + (uniformHash(h + 77) - 0.5f) * 2.4f;
    c.onsetMs = std::clamp(c.onsetMs, -30.0f, 66.0f);

    c.gain = ((id.consonantLevel - 1.0f) * hu + 1.0f) * (di * 0.9f + 0.4f)
             * (hashGaussian(h + 5) * 0.15f * (hu * 0.7f + 0.3f) + 1.0f) * (perf.power * 0.6f + 0.7f);
    const PhonemeInfo& info = phonemeInfo(phoneme);
    // Z, ZH, S, SH, CH and JH: the s/z, sh/zh and ch/jh noises.
    const bool sibilant = info.phonemeClass != PhonemeClass::Breath
                          && (info.noiseType == 1 || info.noiseType == 2 || info.noiseType == 9);
    // An affricate with sibilant noise takes both factors below: at diction 1 and articulation 0
    // that is 1.25 * 1.3, about 1.63.
    const bool plosive = info.phonemeClass == PhonemeClass::Stop || info.phonemeClass == PhonemeClass::VoicedStop
                         || info.phonemeClass == PhonemeClass::Affricate;
    if (sibilant)
        c.gain *= di * 0.5f + 0.75f;
    if (plosive)
        c.gain *= perf.articulation * 0.3f + di * 0.5f + 0.8f;
    c.gain = std::clamp(c.gain, 0.05f, 2.5f);

    // Clear diction shortens consonants a little, by 7.5 % at diction 1, and lengthens them by as
    // much at 0.
    c.durationScale = std::clamp(hashGaussian(h + 9) * 0.15f * (hu * 0.7f + 0.3f) + 1.0f - (di - 0.5f) * 0.15f, 0.6f, 1.5f);
    return c;
}

BreathShape breathShape(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter) noexcept
{
    const std::uint64_t h = hashCombine3(id.hash, counter, kBreathSalt);
    BreathShape b;
    // breathLevel 0.5 and breath 0.4 give a chance of about 38 %; breath 0 gives none. The other
    // fields are filled in either case, so breathes has to be checked first.
    b.breathes = uniformHash(h) < clamp01((id.breathLevel * 0.55f + 0.45f) * perf.breath * 1.3f);
    b.onsetMs = uniformHash(h + 1) * 320.0f * (perf.looseness * 0.6f + 0.4f) + (perf.human * 0.5f + 0.5f) * id.breathLeadMs + 40.0f;
    b.lengthMs = uniformHash(h + 2) * 220.0f + 240.0f;
    b.level = (uniformHash(h + 3) * 0.6f + 0.6f) * ((id.breathLevel - 0.5f) * perf.human + 0.5f) * perf.breath;
    return b;
}

ReleaseShape releaseShape(const SingerIdentity& id, const SectionPerformance& perf, std::uint32_t counter) noexcept
{
    const std::uint64_t h = hashCombine3(id.hash, counter, kReleaseSalt);
    const float hu = clamp01(perf.human);
    const float lo = clamp01(perf.looseness);
    ReleaseShape r;
    // As with note timing, the added 0.4 favours late releases: at looseness 0.35 a draw of 0 is
    // about 8 ms late before the singer's bias.
    r.timingMs = std::clamp((hashGaussian(h) + 0.4f) * (lo * 46.0f + 4.0f) + hu * id.releaseBiasMs * (lo * 0.6f + 0.4f),
                            -30.0f, 110.0f);
    // Singers with a soft attack also let go slowly: at human 1 the base runs from 60 ms for
    // sharpness 1 to 140 ms for 0.
    r.releaseMs = std::clamp((hashGaussian(h + 7) * 0.2f + 1.0f) * (((1.0f - id.attackSharpness) * 80.0f + 60.0f - 90.0f) * hu + 90.0f),
                             35.0f, 220.0f);
    return r;
}

float staggerBreathTime(const SingerIdentity& id, std::uint32_t breathCount) noexcept
{
    // breathCount has to change from breath to breath, or the same interval repeats. An interval
    // of 9 s varies between 6.75 and 11.25 s.
    const std::uint64_t h = hashCombine3(id.hash, breathCount, kStaggerSalt);
    return (uniformHash(h) * 0.5f + 0.75f) * id.breathIntervalSec;
}

} // namespace torvalune
