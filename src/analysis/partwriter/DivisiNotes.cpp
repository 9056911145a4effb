/*
 * Turns the harmony of one moment into notes that sections sing, in two unrelated ways.
 * divisiNotesForVoicing starts from a finished four-part voicing and adds notes step by step, each
 * step checking the space left by the steps before it. followNote starts from the lead's pitch
 * alone and moves it by a chosen interval, then fits it to a section or just clamps it. Neither
 * keeps any state between calls.
 */
#include "analysis/partwriter/DivisiNotes.h"

#include "settings/styles/ChoirStyle.h"

#include <algorithm>
#include <array>

namespace torvalune {

namespace {

// One follow mode's distance in both units: a 3rd up is 4 semitones chromatically or 2 scale steps
// diatonically, where the key decides the final size.
struct FollowInterval
{
    std::int32_t semitones;
    std::int32_t scaleSteps;
};

// Modes 1..13; mode 0 does not follow and mode 14 uses the custom value.
constexpr std::array<FollowInterval, 14> followIntervals = {{
    {0, 0},     // Off (unused)
    {0, 0},     // Unison
    {12, 0},    // Octave Up
    {-12, 0},   // Octave Down
    {4, 2},     // 3rd Up
    {-3, -2},   // 3rd Down
    {5, 3},     // 4th Up
    {-5, -3},   // 4th Down
    {7, 4},     // 5th Up
    {-7, -4},   // 5th Down
    {9, 5},     // 6th Up
    {-8, -5},   // 6th Down
    {10, 6},    // 7th Up
    {-10, -6},  // 7th Down
}};

} // namespace

void divisiNotesForVoicing(const ChordVoicer& /*voicer*/, const Voicing& voicing,
                           const VoicingContext& context, std::uint8_t styleIndex, PartNotes& out) noexcept
{
    out = PartNotes{};
    for (std::int32_t i = 0; i < kSectionCount; ++i)
        out.add(i, voicing.note(i));
    if (context.divisi == 0 || context.density < 0.34f)
        return;

    const float strength = context.divisi == 2 ? 1.0f : context.conductor;
    const ChoirStyle& style = choirStyle(styleIndex);
    const ChordToneSet tones = ChordVoicer::chordTones(context, style);
    // The cap includes the voicing's own note, so density 0.5 leaves a section one added note and
    // density 0.8 leaves two.
    const std::uint8_t most = context.density < 0.67f ? 2 : 3;
    const std::int32_t s = voicing.soprano;
    const std::int32_t a = voicing.alto;
    const std::int32_t t = voicing.tenor;
    const std::int32_t b = voicing.bass;
    // Reads the live count, so the order of the additions below decides which one gets a section's
    // last place.
    const auto room = [&out, most](std::int32_t section) { return out.count[static_cast<std::size_t>(section)] < most; };
    const auto tone = [&](std::int32_t p) { return isVoicingTone(p, context, style, tones); };

    if (b >= 0 && room(3) && strength >= style.divisiBassOctave && b - 12 >= 36)
        out.add(3, b - 12);
    if (s >= 0 && room(0) && strength >= style.divisiSopranoOctave && s + 12 <= 82)
        out.add(0, s + 12);
    // When the cap is 2 and the octave above was added, the soprano is already full and this step
    // is skipped.
    if (s >= 0 && room(0) && strength >= style.divisiSopranoAdd)
    {
        // The nearest tone 3 to 5 semitones up wins. The ceiling shortens the search: from 79 only
        // 82 is tried, from 80 nothing.
        for (std::int32_t p = s + 3; p <= std::min(s + 5, 82); ++p)
        {
            if (tone(p))
            {
                out.add(0, p);
                break;
            }
        }
    }
    if (t >= 0 && room(2) && strength >= style.divisiTenorAdd)
    {
        for (std::int32_t p = t + 3; p <= std::min(t + 5, 69); ++p)
        {
            if (tone(p) && p != a)
            {
                out.add(2, p);
                break;
            }
        }
    }
    if (a >= 0 && room(1) && strength >= style.divisiAltoAdd)
    {
        // Searches downwards, away from the soprano, and passes over the pitch the voicing gives
        // the tenor.
        for (std::int32_t p = a - 3; p >= std::max(a - 5, 53); --p)
        {
            if (tone(p) && p != t)
            {
                out.add(1, p);
                break;
            }
        }
    }
    if (style.unison && b >= 0 && room(3) && strength >= 0.75f && b + 7 <= 62)
        out.add(3, b + 7);
}

std::int32_t followNote(std::int32_t leadPitch, std::uint8_t mode, std::int32_t custom, const Key& key,
                        bool diatonic, std::int32_t section, bool free) noexcept
{
    // Besides the silent cases this keeps the table lookup below in bounds, as only modes 1 to 13
    // reach it.
    if (mode == 0 || mode > kFollowCustom || leadPitch < 0)
        return -1;
    // Lead pitches beyond the MIDI range cannot come from the analysis; bounding them keeps the
    // octave fitting below short.
    const std::int32_t a = std::min(leadPitch, 127);
    FollowInterval interval{};
    if (mode == kFollowCustom)
    {
        const std::int32_t c = std::clamp(custom, -14, 14);
        interval = {c, c};
    }
    else
    {
        interval = followIntervals[mode];
    }
    // These modes have zero scale steps in the table, so even diatonic following must take their
    // semitones.
    const bool octaveMode = mode >= 1 && mode <= 3;

    if (free)
    {
        std::int32_t n = a + interval.semitones;
        if (diatonic && !octaveMode)
        {
            // Only the distance is measured on the scale; it is then added to the unsnapped lead.
            // If 61 snaps to 60 and two steps up is 64, the result is 61 + 4 = 65.
            const std::int32_t snapped = snapToScale(key, a);
            n = a + (moveByScaleSteps(key, snapped, interval.scaleSteps) - snapped);
        }
        return std::clamp(n, 24, 108);
    }

    std::int32_t n = a + interval.semitones;
    if (diatonic)
        n = octaveMode ? snapToScale(key, a) + interval.semitones : moveByScaleSteps(key, a, interval.scaleSteps);
    const SectionRange& r = sectionRanges[static_cast<std::size_t>(std::clamp(section, 0, 3))];
    // Rounds up to the fewest whole octaves that suffice: 1 semitone too high drops one octave, 13
    // drop two.
    if (n > r.comfortHigh)
        n -= 12 * ((n - r.comfortHigh + 11) / 12);
    if (n < r.comfortLow)
        n += 12 * ((r.comfortLow - n + 11) / 12);
    // Lifting a low note can overshoot a comfort range narrower than an octave, so the absolute
    // limits have the last word.
    return std::clamp(n, r.absLow, r.absHigh);
}

} // namespace torvalune
