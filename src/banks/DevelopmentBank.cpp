/*
 * Builds synthetic singers by drawing from a seeded generator, so the same seed gives the same
 * singers. makeDevelopmentBank derives a seed per section, makeSinger turns it into a generator
 * state per singer, and approxGaussian advances that state with each call. A draw added, removed
 * or moved therefore changes what follows within a singer, but not the other singers. The draws
 * are clamped and then applied to the section's voice, the vowel targets and the default consonant
 * recipes.
 */
#include "banks/DevelopmentBank.h"

#include "settings/HashCombine.h"
#include "settings/PhonemeTable.h"

#include <algorithm>
#include <array>
#include <string>

namespace torvalune {

namespace {

// What a section fixes for its singers: the values around which their own draws vary.
struct SectionVoice
{
    const char* name;
    float formantScale;
    float formant4Hz;
    float formant5Hz;
    float bandwidthScale;
    float consonantCentreMean;
};

// Indexed by section number, so the order must stay soprano, alto, tenor, bass.
constexpr std::array<SectionVoice, kSectionCount> kSectionVoices = {{
    {"Soprano", 1.18f, 3950.0f, 4950.0f, 1.15f, 1.06f},
    {"Alto", 1.12f, 3700.0f, 4700.0f, 1.1f, 1.06f},
    {"Tenor", 1.0f, 3050.0f, 3500.0f, 1.0f, 0.97f},
    {"Bass", 0.92f, 2800.0f, 3250.0f, 0.95f, 0.97f},
}};

constexpr std::array<float, kFormantsPerRecipe> kBaseBandwidthHz = {70.0f, 90.0f, 130.0f, 170.0f, 220.0f};

// Goes into slot 0 of a singer's consonants, which the drawing loop skips.
constexpr ConsonantRecipe kUnusedConsonant = {6000.0f, 1.2f, 2000.0f, 8.0f, 40.0f, 0.0f, 0.5f, 0, 0, 0.25f};

// lo below lo, else min(hi, x): the clamp every draw goes through.
float clampDraw(float x, float lo, float hi) noexcept
{
    return x < lo ? lo : (hi < x ? hi : x);
}

std::string singerName(const char* section, std::int32_t k)
{
    std::string name = std::string(section) + "_";
    // Letters cover the first 26 singers: 0 gives "Soprano_A", 25 "Soprano_Z" and 26 "Soprano_26".
    if (k < 26)
        name += static_cast<char>('A' + k);
    else
        name += std::to_string(k);
    return name;
}

SingerSource makeSinger(std::int32_t section, std::int32_t k, std::uint64_t sectionSeed)
{
    const SectionVoice& voice = kSectionVoices[static_cast<std::size_t>(section)];
    // Setting the lowest bit keeps the state from being zero, where the xorshift generator would
    // stay forever.
    std::uint64_t state = mix64(hashCombine(sectionSeed, static_cast<std::uint64_t>(k) + 977u)) | 1u;

    SingerSource singer;
    singer.name = singerName(voice.name, k);
    singer.section = section;
    singer.sampled = false;
    singer.licence = "Vornhale internal (procedurally generated, no third-party audio)";
    singer.consonants[0] = kUnusedConsonant;

    // The order of the draws is part of the bank: every statement takes one.
    float g = approxGaussian(state);
    // One factor for the lower three formants of all vowels, so they shift together. A soprano's
    // lies between 0.91 * 1.18 = 1.074 and 1.09 * 1.18 = 1.286.
    const float b = clampDraw(1.0f + 0.04f * g, 0.91f, 1.09f) * voice.formantScale;
    g = approxGaussian(state);
    singer.openQuotient = clampDraw(0.6f + 0.06f * g, 0.45f, 0.75f);
    g = approxGaussian(state);
    singer.effort = clampDraw(0.4f * g, -1.0f, 1.0f);
    g = approxGaussian(state);
    singer.breathiness = clampDraw(0.07f + 0.035f * g, 0.01f, 0.18f);
    g = approxGaussian(state);
    singer.jitter = clampDraw(0.006f + 0.002f * g, 0.002f, 0.012f);
    g = approxGaussian(state);
    singer.shimmer = clampDraw(0.04f + 0.015f * g, 0.01f, 0.08f);
    g = approxGaussian(state);
    singer.formant4Hz = clampDraw(1.0f + 0.05f * g, 0.9f, 1.1f) * voice.formant4Hz;
    g = approxGaussian(state);
    const float fifth = clampDraw(1.0f + 0.05f * g, 0.9f, 1.1f) * voice.formant5Hz;
    // Keeps the fifth formant at least 350 Hz above the fourth. A soprano with 4345 and 4455 Hz
    // drawn gets 4695 for the fifth.
    singer.formant5Hz = fifth < singer.formant4Hz + 350.0f ? singer.formant4Hz + 350.0f : fifth;
    g = approxGaussian(state);
    singer.bandwidthScale = clampDraw(1.0f + 0.12f * g, 0.75f, 1.35f);
    g = approxGaussian(state);
    singer.levelDb = clampDraw(g, -2.5f, 2.5f);

    for (std::int32_t row = 0; row < kFormantRecipeCount; ++row)
    {
        const VowelFormantRow& target = vowelFormants(row);
        FormantRecipe& recipe = singer.formants[static_cast<std::size_t>(row)];
        g = approxGaussian(state);
        const float f1 = (b * target.F1) * clampDraw(1.0f + 0.03f * g, 0.92f, 1.08f);
        g = approxGaussian(state);
        float f2 = (b * target.F2) * clampDraw(1.0f + 0.035f * g, 0.9f, 1.1f);
        g = approxGaussian(state);
        const float f3Drawn = (b * target.F3) * clampDraw(1.0f + 0.03f * g, 0.92f, 1.08f);
        // F3 is capped first because F2 is then held 200 Hz below the result. The 250 Hz gap also
        // covers the fourth formant's own draw below, which lowers it by 4 % at most, about 174
        // Hz.
        const float f3 = std::min(singer.formant4Hz - 250.0f, f3Drawn);
        f2 = std::min(f3 - 200.0f, f2);
        g = approxGaussian(state);
        const float f4 = clampDraw(1.0f + 0.015f * g, 0.96f, 1.04f) * singer.formant4Hz;
        g = approxGaussian(state);
        const float f5 = clampDraw(1.0f + 0.015f * g, 0.96f, 1.04f) * singer.formant5Hz;
        recipe.formantHz = {f1, f2, f3, f4, f5};
        // Takes no draw: section, base, singer and vowel factors are multiplied. A soprano's first
        // formant starts from 1.15 * 70 = 80.5 Hz.
        for (int i = 0; i < kFormantsPerRecipe; ++i)
            recipe.bandwidthHz[static_cast<std::size_t>(i)] =
                ((voice.bandwidthScale * kBaseBandwidthHz[static_cast<std::size_t>(i)]) * singer.bandwidthScale)
                * target.bandwidthScale;
        recipe.gainDb = target.gain;
    }

    for (std::uint8_t type = 1; type < kNoiseTypeCount; ++type)
    {
        ConsonantRecipe recipe = defaultConsonantRecipe(type);
        g = approxGaussian(state);
        recipe.centreHz *= clampDraw(voice.consonantCentreMean + 0.1f * g, 0.75f, 1.3f);
        g = approxGaussian(state);
        recipe.highPassHz *= clampDraw(1.0f + 0.1f * g, 0.75f, 1.3f);
        g = approxGaussian(state);
        recipe.level *= clampDraw(1.0f + 0.18f * g, 0.6f, 1.5f);
        g = approxGaussian(state);
        recipe.decayMs *= clampDraw(1.0f + 0.18f * g, 0.6f, 1.5f);
        g = approxGaussian(state);
        recipe.attackMs *= clampDraw(1.0f + 0.2f * g, 0.6f, 1.6f);
        // A recipe without a burst takes one draw fewer, so giving it a burst would shift the
        // draws of all later noise types.
        if (recipe.burstMs > 0.0f)
        {
            g = approxGaussian(state);
            recipe.burstMs *= clampDraw(1.0f + 0.2f * g, 0.6f, 1.5f);
        }
        singer.consonants[type] = recipe;
    }
    return singer;
}

} // namespace

// Four uniform draws sum to a mean of 2 and a variance of 1/3; subtracting 2 and scaling by the
// square root of 3 gives mean 0 and variance 1. Results stay within about -3.46 to 3.46, unlike a
// true Gaussian.
float approxGaussian(std::uint64_t& state) noexcept
{
    auto uniform = [&state]() noexcept {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        // The shift leaves 24 bits, which a float holds exactly, so the result is at least 0 and
        // below 1.
        return static_cast<float>((state * 0x2545F4914F6CDD1Dull) >> 40) * 5.9604645e-8f; // 2^-24
    };
    // Separate statements fix the order of the draws, which operands of one sum would not.
    const float u1 = uniform();
    const float u2 = uniform();
    const float u3 = uniform();
    const float u4 = uniform();
    return ((((u1 + u2) + u3) + u4) - 2.0f) * 1.7320508f;
}

std::unique_ptr<SingerSourceBank> makeDevelopmentBank(std::int32_t count, std::uint64_t seed)
{
    std::unique_ptr<SingerSourceBank> bank = makeEmptyBank();
    bank->name = "TORVALUNE Development Bank";
    bank->description = "Internal synthetic development singers (glottal source + formant recipes). For engine "
                        "testing only; not a recording of real singers and not representative of final "
                        "commercial realism.";
    bank->development = true;
    // A count of zero or less yields a named bank without singers.
    if (count <= 0)
        return bank;

    bank->singers.reserve(static_cast<std::size_t>(count) * kSectionCount);
    for (std::int32_t section = 0; section < kSectionCount; ++section)
    {
        // `count` does not enter the seeds, so a smaller bank holds the same first singers of each
        // section as a larger one.
        const std::uint64_t sectionSeed = hashCombine(seed, static_cast<std::uint64_t>(section) + 31u);
        for (std::int32_t k = 0; k < count; ++k)
            bank->addSinger(makeSinger(section, k, sectionSeed));
    }
    return bank;
}

} // namespace torvalune
