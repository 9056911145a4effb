#include "engine/core/ChoirEngine.h"

#include "analysis/partwriter/ChordVoicer.h"
#include "settings/styles/ChoirStyle.h"
#include "settings/styles/ChoirTypeInfo.h"
#include "settings/ProductFolders.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace torvalune {

namespace {

constexpr std::uint8_t kRegisterAroundLead = 0;
constexpr std::uint8_t kRegisterChoirRanges = 1;
constexpr std::uint8_t kDroneHomeAndFifth = 2;
constexpr std::uint8_t kDroneChordRoots = 3;

// Semitones below the lead reference where each section's one-octave window starts.
constexpr std::array<std::int32_t, kSectionCount> kWindowOffset{-2, -6, -10, -14};

// A pitch-class distance above the lead that rubs against it.
constexpr bool isClashInterval(std::int32_t d) noexcept
{
    const std::int32_t c = pitchClass(d);
    return c == 1 || c == 2 || c == 6 || c == 10 || c == 11;
}

constexpr bool inMask(std::uint16_t mask, std::int32_t pitch) noexcept
{
    return (mask >> pitchClass(pitch) & 1u) != 0;
}

// Folds by whole octaves: above hi first down, then below lo up.
std::int32_t foldInto(std::int32_t note, std::int32_t lo, std::int32_t hi) noexcept
{
    if (note > hi)
        note -= 12 * ((note - hi + 11) / 12);
    if (note < lo)
        note += 12 * ((lo - note + 11) / 12);
    return note;
}

} // namespace

// Audio thread. The key every placement decision works in.
Key ChoirEngine::workingKey() const noexcept
{
    const ChoirSettings& s = stepSettings_;
    if (s.key >= 0)
        return Key{pitchClass(s.key), static_cast<std::uint8_t>(std::min<int>(s.scale, kScaleCount - 1))};
    if (s.lyricSource() != LyricSource::live && performance_ != nullptr && !performance_->analysis.events.empty())
        return performance_->key;
    if (trackedKeyConfidence_ > 0.0f)
        return trackedKey_;
    return Key{};
}

// Audio thread. The 12-bit mask of pitch classes the key detection has not settled.
std::uint16_t ChoirEngine::uncertainNotes() const noexcept
{
    const ChoirSettings& s = stepSettings_;
    if (s.key >= 0 || s.choirMode() == ChoirMode::midi)
        return 0;
    if (s.lyricSource() != LyricSource::live && performance_ != nullptr && !performance_->analysis.events.empty())
        return static_cast<std::uint16_t>(performance_->uncertainNotes & 0x0FFFu);
    return static_cast<std::uint16_t>(uncertainMask_ & 0x0FFFu);
}

// Audio thread. Whether the singers re-voice the lead: the lead vocal as voice source, a source
// other than the step words, and for a learned take a pitched one the live input still carries.
bool ChoirEngine::leadVoiceInUse() const noexcept
{
    const ChoirSettings& s = stepSettings_;
    if (s.voiceSource != 0 || s.lyricSource() == LyricSource::step)
        return false;
    if (s.lyricSource() == LyricSource::captured)
        return performance_ != nullptr && performance_->bandLevelsPresent && !leadInGateOpen_;
    return true;
}

bool ChoirEngine::leadKnown() const noexcept
{
    return leadInput_.histogramTotal > 25.0f || leadPitch_ >= 0;
}

// Audio thread. L: the live lead's median note once enough of it was heard, else the lead pitch.
std::int32_t ChoirEngine::leadReference() const noexcept
{
    if (leadInput_.histogramTotal > 25.0f)
        return static_cast<std::int32_t>(std::lround(leadInput_.medianNote()));
    return leadPitch_;
}

// Audio thread. The lowest enabled section with a singer, when a drone is asked for.
std::int32_t ChoirEngine::droneSectionNow() const noexcept
{
    const ChoirSettings& s = stepSettings_;
    if (s.drone == 0 || s.choirMode() == ChoirMode::midi || s.lyricSource() == LyricSource::step)
        return -1;
    for (std::int32_t x = kSectionCount - 1; x >= 0; --x)
        if (s.sections[x].enabled && identities_.sections[static_cast<std::size_t>(x)].soundingCount > 0)
            return x;
    return -1;
}

// Audio thread. Narrows a choir-type range to the part of it that sits well with the lead.
void ChoirEngine::narrowAroundLead(std::int32_t& lo, std::int32_t& hi) const noexcept
{
    const std::int32_t l = leadReference();
    if (l + 19 < hi)
    {
        hi = l + 19;
        if (l + 7 < lo)
            lo = l + 7;
    }
    if (lo < l - 13)
    {
        lo = l - 13;
        if (hi < l - 1)
            hi = l - 1;
    }
}

// Audio thread. Places, de-clashes and hands every changed section to its singers.
void ChoirEngine::setSectionNotes(const PartNotes& notes, std::int64_t time, bool legato, float level,
                                  const PlacementContext& context) noexcept
{
    ++noteCounter_;
    lastChordTime_ = time;
    const ChoirSettings& settings = stepSettings_;
    const std::int32_t d = droneSectionNow();
    bool silent = true;
    for (std::int32_t s = 0; s < kSectionCount; ++s)
        silent = silent && notes.count[static_cast<std::size_t>(s)] == 0;
    const bool lead = leadVoiceInUse();
    const bool aroundLead = lead && settings.vocalRegister == kRegisterAroundLead
                            && settings.choirMode() != ChoirMode::follow && leadKnown();
    for (std::int32_t s = 0; s < kSectionCount; ++s)
    {
        const auto section = static_cast<std::size_t>(s);
        if (s == d)
        {
            updateDrone(time, silent, level);
            continue;
        }
        const std::int32_t n = std::min<std::int32_t>(notes.count[section], PartNotes::kMaxNotes);
        std::array<std::int32_t, PartNotes::kMaxNotes> placed{-1, -1, -1};
        for (std::int32_t i = 0; i < n; ++i)
            placed[static_cast<std::size_t>(i)] =
                snapToKnownScale(notes.notes[section][static_cast<std::size_t>(i)], context.chord);
        const std::int32_t octave = settings.sections[s].octave;
        if (aroundLead)
            placeAroundLead(s, placed.data(), n, octave, context.chord);
        else if (settings.vocalRegister == kRegisterChoirRanges)
            placeInChoirRanges(s, placed.data(), n, octave, notes, context);
        else
        {
            const SectionRange& range = sectionRanges[section];
            for (std::int32_t i = 0; i < n; ++i)
            {
                auto& x = placed[static_cast<std::size_t>(i)];
                x = foldInto(x + 12 * octave, range.absLow, range.absHigh);
            }
        }
        bool changed = !legato || n != currentNotes_.count[section];
        for (std::int32_t i = 0; i < n && !changed; ++i)
            changed = currentNotes_.notes[section][static_cast<std::size_t>(i)] != placed[static_cast<std::size_t>(i)];
        if (!changed)
            continue;
        currentNotes_.count[section] = static_cast<std::uint8_t>(n);
        for (std::int32_t i = 0; i < PartNotes::kMaxNotes; ++i)
            currentNotes_.notes[section][static_cast<std::size_t>(i)] =
                static_cast<std::int8_t>(i < n ? placed[static_cast<std::size_t>(i)] : -1);
        voiceNotes(s, placed.data(), n, time, legato, level, false);
    }
}

// Audio thread. Around the lead: each note in the section's octave window under the lead, by
// window, lead-distance and voice-leading costs.
void ChoirEngine::placeAroundLead(std::int32_t s, std::int32_t* notes, std::int32_t n, std::int32_t octave,
                                  const Chord* chord) const noexcept
{
    const auto section = static_cast<std::size_t>(s);
    const std::int32_t b = leadReference() + kWindowOffset[section];
    const std::int32_t p = leadPitch_;
    const std::int32_t sounding = currentNotes_.count[section];
    for (std::int32_t i = 0; i < n; ++i)
    {
        const std::int32_t x = avoidLeadClash(notes[i], s, chord);
        const std::int32_t c0 = b + pitchClass(x - b);
        const bool hasPrev = sounding > 0;
        const std::int32_t prev = hasPrev ? currentNotes_.notes[section][static_cast<std::size_t>(std::min(i, sounding - 1))] - 12 * octave : 0;
        std::int32_t winner = c0 - 12;
        float best = 0.0f;
        for (std::int32_t k = 0; k < 3; ++k)
        {
            const std::int32_t c = c0 + 12 * (k - 1);
            float cost = 0.0f;
            if (c < b)
                cost += 2.0f * static_cast<float>(b - c);
            if (c > b + 11)
                cost += 2.0f * static_cast<float>(c - b - 11);
            if (p >= 0)
            {
                const std::int32_t t = std::abs(c - p);
                if (t == 1)
                    cost += 14.0f;
                else if (t == 2)
                    cost += 6.0f;
                if (s == 0 && c < p - 2)
                    cost += 2.0f;
                if (s == 2)
                    cost += (c > p + 2 ? 3.0f : 0.0f) + (t == 0 ? 4.0f : 0.0f);
                if (s == 3)
                    cost += (c > p - 3 ? 3.0f : 0.0f) + (t == 0 ? 4.0f : 0.0f);
                if (t > 14)
                    cost += 3.0f * static_cast<float>(t - 14);
            }
            if (hasPrev)
                cost += 0.5f * static_cast<float>(std::abs(c - prev));
            if (k == 0 || cost < best)
            {
                best = cost;
                winner = c;
            }
        }
        notes[i] = std::clamp(winner + 12 * octave, 24, 108);
    }
}

// Audio thread. In the choir type's range for the section, aiming where the note sits in the
// section's ideal range, below the next higher section. take holds every section's notes before
// placement: where the take puts this section's note under the section above (or over the one
// below), the placed note keeps out of unison with it and does not cross it. Sections the take
// (a unison style or follow stack) puts in unison may stay so.
void ChoirEngine::placeInChoirRanges(std::int32_t s, std::int32_t* notes, std::int32_t n, std::int32_t octave,
                                     const PartNotes& take, const PlacementContext& context) const noexcept
{
    const auto section = static_cast<std::size_t>(s);
    const ChoirTypeSection& row = choirTypeInfo(stepSettings_.choirType).sections[s];
    std::int32_t lo = row.lowNote;
    std::int32_t hi = row.highNote;
    const bool leadAware = leadVoiceInUse() && leadKnown();
    const bool ai = aiEditionEnabled();
    if (leadAware && !ai)
        narrowAroundLead(lo, hi);
    const bool steep = row.voiceKind != 1 && ai;
    const float mid = static_cast<float>(lo + hi) / 2.0f;
    std::int32_t above = 200;
    if (s > 0)
    {
        const auto higher = section - 1;
        for (std::int32_t j = 0; j < currentNotes_.count[higher]; ++j)
            above = std::min<std::int32_t>(above, currentNotes_.notes[higher][static_cast<std::size_t>(j)]);
    }
    const bool centre = choirStyle(stepSettings_.style).unison;
    const SectionRange& ideal = sectionRanges[section];
    // The take's lowest note of the section above and highest of the section below; below sits
    // in its own octave setting, as it will be placed.
    std::int32_t upperTake = -1;
    std::int32_t lowerTake = -1;
    if (s > 0)
        for (std::int32_t j = 0; j < take.count[section - 1]; ++j)
        {
            const std::int32_t u = take.notes[section - 1][static_cast<std::size_t>(j)];
            upperTake = upperTake < 0 ? u : std::min(upperTake, u);
        }
    if (s + 1 < kSectionCount)
        for (std::int32_t j = 0; j < take.count[section + 1]; ++j)
            lowerTake = std::max<std::int32_t>(lowerTake, take.notes[section + 1][static_cast<std::size_t>(j)]);
    const std::int32_t below = lowerTake >= 0 ? lowerTake + 12 * stepSettings_.sections[s + 1].octave : -1;
    const std::int32_t p = leadPitch_;
    // The previous note leads into this one only within a phrase.
    const std::int32_t sounding = context.phraseStart ? 0 : currentNotes_.count[section];
    for (std::int32_t i = 0; i < n; ++i)
    {
        const std::int32_t note = notes[i];
        const std::int32_t x = avoidLeadClash(note, s, context.chord);
        const bool underAbove = upperTake >= 0 && note < upperTake;
        const bool overBelow = below >= 0 && note > lowerTake;
        float target = mid;
        if (!centre)
        {
            const float f = std::clamp(static_cast<float>(note - ideal.idealLow)
                                           / static_cast<float>(std::max(1, ideal.idealHigh - ideal.idealLow)),
                                       -0.3f, 1.3f);
            target = static_cast<float>(lo) + static_cast<float>(hi - lo) * f;
        }
        const bool hasPrev = sounding > 0;
        const std::int32_t prev = hasPrev ? currentNotes_.notes[section][static_cast<std::size_t>(std::min(i, sounding - 1))] - 12 * octave : 0;
        // The cheapest octave of pitch y; outOfOrder tells whether it reaches the section above
        // or sits at or under the take note of the section below, where the take kept them apart.
        const auto cheapest = [&](std::int32_t y, bool& outOfOrder) {
            std::int32_t winner = lo + pitchClass(y - lo);
            bool found = false;
            float best = 0.0f;
            outOfOrder = false;
            for (std::int32_t c = lo + pitchClass(y - lo) - 12; c <= hi + 12; c += 12)
            {
                const auto fc = static_cast<float>(c);
                float cost = 0.15f * std::fabs(fc - mid) + 0.4f * std::fabs(fc - target);
                if (c < lo)
                    cost += static_cast<float>(lo - c) * (steep ? 20.0f : 2.0f);
                if (c > hi)
                    cost += 2.0f * static_cast<float>(c - hi);
                if (hasPrev)
                    cost += 0.5f * static_cast<float>(std::abs(c - prev));
                const bool unisonAbove = underAbove && 12 * octave + c == above;
                const bool reachesAbove = underAbove && 12 * octave + c >= above;
                const bool onBelow = overBelow && 12 * octave + c <= below;
                if (12 * octave + c > above)
                    cost += 20.0f * static_cast<float>(12 * octave + c - above);
                else if (unisonAbove)
                    cost += 20.0f;
                if (onBelow)
                    cost += 20.0f * static_cast<float>(below - 12 * octave - c + 1);
                if (leadAware && p >= 0)
                {
                    const std::int32_t t = std::abs(c - p);
                    if (t == 1)
                        cost += 14.0f;
                    else if (t == 2)
                        cost += 6.0f;
                }
                if (!found || cost < best)
                {
                    found = true;
                    best = cost;
                    winner = c;
                    outOfOrder = reachesAbove || onBelow;
                }
            }
            return winner;
        };
        bool outOfOrder = false;
        std::int32_t winner = cheapest(x, outOfOrder);
        // A note moved off the lead that can only sit in unison with or past a neighbouring
        // section stays as the take wrote it, when that keeps the order.
        if (outOfOrder && x != note && context.chord != nullptr)
        {
            bool keptOutOfOrder = false;
            const std::int32_t kept = cheapest(note, keptOutOfOrder);
            if (!keptOutOfOrder)
                winner = kept;
        }
        notes[i] = std::clamp(winner + 12 * octave, 24, 108);
    }
}

// Audio thread. A note that rubs against the lead moves to the nearest consonant key note above
// the lead (a third, sixth, fourth or fifth) within two semitones, else to the lead's class. With
// the chord known it moves to the nearest chord tone that rubs against neither the lead nor the
// chord's bass (a minor second or ninth above it), and stays when there is none; the chord's
// third and, in the bass section, its bass note stay, for they make the chord what it is.
std::int32_t ChoirEngine::avoidLeadClash(std::int32_t a, std::int32_t section, const Chord* chord) const noexcept
{
    const std::int32_t p = leadPitch_;
    if (!leadVoiceInUse() || p < 0 || !isClashInterval(a - p))
        return a;
    if (chord != nullptr)
    {
        const std::int32_t bass = chord->bass >= 0 ? chord->bass : chord->root;
        if ((section == kSectionCount - 1 && pitchClass(a - bass) == 0) || chordRoleOf(*chord, a) == kRoleThird)
            return a;
        std::int32_t nearest = 7;
        std::int32_t result = a;
        for (std::int32_t k = 0; k < chordToneCount(*chord); ++k)
        {
            const std::int32_t h = chordTone(*chord, k);
            if (isClashInterval(h - p) || pitchClass(h - bass) == 1)
                continue;
            std::int32_t step = pitchClass(h - a);
            if (step > 6)
                step -= 12;
            if (std::abs(step) < nearest)
            {
                nearest = std::abs(step);
                result = a + step;
            }
        }
        return result;
    }
    const Key key = workingKey();
    const std::uint16_t uncertain = uncertainNotes();
    constexpr std::array<std::int32_t, 6> kOffsets{3, 4, 8, 9, 5, 7};
    std::int32_t best = 3;
    std::int32_t result = p;
    for (const std::int32_t g : kOffsets)
    {
        const std::int32_t h = pitchClass(p + g);
        if (!isInScale(key, h) || inMask(uncertain, h))
            continue;
        const std::int32_t d = std::abs(h - pitchClass(a));
        const std::int32_t distance = std::min(d, 12 - d);
        if (distance < best)
        {
            best = distance;
            result = p + g;
        }
    }
    return result;
}

// Audio thread. A note on an unsettled pitch class moves to a settled key neighbour that does not
// rub against the lead; a tone of the chord being placed is kept.
std::int32_t ChoirEngine::snapToKnownScale(std::int32_t a, const Chord* chord) const noexcept
{
    if (stepSettings_.key >= 0 || stepSettings_.choirMode() == ChoirMode::midi)
        return a;
    const std::uint16_t uncertain = uncertainNotes();
    if (!inMask(uncertain, a) || (chord != nullptr && chordRoleOf(*chord, a) >= 0))
        return a;
    const Key key = workingKey();
    const std::int32_t p = leadPitch_;
    constexpr std::array<std::int32_t, 4> kSteps{1, -1, 2, -2};
    for (const std::int32_t step : kSteps)
    {
        const std::int32_t c = a + step;
        if (!inMask(uncertain, c) && isInScale(key, c) && !(p >= 0 && isClashInterval(c - p)))
            return c;
    }
    if (p < 0)
        return a;
    std::int32_t g = pitchClass(p - a);
    if (g > 6)
        g -= 12;
    return a + g;
}

// Audio thread. Holds or schedules the release of the drone section's notes.
void ChoirEngine::updateDrone(std::int64_t time, bool silent, float level) noexcept
{
    const std::int32_t d = droneSectionNow();
    if (d < 0)
        return;
    const auto section = static_cast<std::size_t>(d);
    const bool sings = currentNotes_.count[section] > 0;
    if (silent)
    {
        if (sings && droneReleaseAt_ < 0)
        {
            const double hold = std::clamp(524288.0 / sampleRate_ - 1.2, 0.5, 3.0);
            droneReleaseAt_ = time + static_cast<std::int64_t>(std::llround(hold * sampleRate_));
        }
        return;
    }
    droneReleaseAt_ = -1;
    const ChoirSettings& s = stepSettings_;
    if (!(s.key >= 0 || s.lyricSource() != LyricSource::live || voicedFrames_ >= 250 || sings))
        return;
    std::array<std::int32_t, 2> notes{-1, -1};
    const std::int32_t n = droneNotes(d, notes.data());
    bool same = n == currentNotes_.count[section];
    for (std::int32_t i = 0; i < n && same; ++i)
        same = currentNotes_.notes[section][static_cast<std::size_t>(i)] == notes[static_cast<std::size_t>(i)];
    if (same)
        return;
    currentNotes_.count[section] = static_cast<std::uint8_t>(n);
    for (std::int32_t i = 0; i < PartNotes::kMaxNotes; ++i)
        currentNotes_.notes[section][static_cast<std::size_t>(i)] =
            static_cast<std::int8_t>(i < n ? notes[static_cast<std::size_t>(i)] : -1);
    droneSection_ = d;
    voiceNotes(d, notes.data(), n, time, sings, level, true);
}

// Audio thread. The drone's home note (and fifth) in the section's range; out holds two notes.
std::int32_t ChoirEngine::droneNotes(std::int32_t s, std::int32_t* out) const noexcept
{
    const ChoirSettings& settings = stepSettings_;
    std::int32_t home = workingKey().root;
    if (settings.drone == kDroneChordRoots && chordRoot_ >= 0)
        home = chordRoot_;
    const bool aware = leadVoiceInUse() && leadKnown();
    std::int32_t lo = 0;
    std::int32_t hi = 0;
    if (aware && settings.vocalRegister == kRegisterAroundLead)
    {
        lo = leadReference() + kWindowOffset[static_cast<std::size_t>(s)];
        hi = lo + 11;
    }
    else
    {
        const ChoirTypeSection& row = choirTypeInfo(settings.choirType).sections[s];
        lo = row.lowNote;
        hi = row.highNote;
        if (aware)
            narrowAroundLead(lo, hi);
    }
    const std::int32_t c0 = lo + pitchClass(home - lo);
    const float aim = static_cast<float>(lo) + 0.3f * static_cast<float>(hi - lo);
    std::int32_t winner = c0 - 12;
    float best = 0.0f;
    for (std::int32_t k = 0; k < 3; ++k)
    {
        const std::int32_t c = c0 + 12 * (k - 1);
        float cost = std::fabs(static_cast<float>(c) - aim);
        if (c < lo - 2)
            cost += 3.0f * static_cast<float>(lo - 2 - c);
        if (c > hi)
            cost += 3.0f * static_cast<float>(c - hi);
        if (k == 0 || cost < best)
        {
            best = cost;
            winner = c;
        }
    }
    const std::int32_t octave = settings.sections[s].octave;
    const std::int32_t note = std::clamp(winner + 12 * octave, 24, 108);
    out[0] = note;
    if (settings.drone != kDroneHomeAndFifth)
        return 1;
    const std::int32_t fifth = 12 * octave + hi + 2 < note + 7 ? note - 5 : note + 7;
    out[1] = std::clamp(fifth, 24, 108);
    return 2;
}

// Audio thread, at the end of the step's scheduling: releases the drone section once its hold ran
// out, or at once when it is no longer the drone section.
void ChoirEngine::testDroneRelease() noexcept
{
    if (droneSection_ < 0)
        return;
    const std::int64_t stepStart = mixedPosition_;
    const bool still = droneSectionNow() == droneSection_;
    std::int64_t at = -1;
    if (!still)
        at = stepStart;
    else if (droneReleaseAt_ >= 0 && droneReleaseAt_ <= stepStart)
        at = droneReleaseAt_;
    if (at < 0)
        return;
    const auto section = static_cast<std::size_t>(droneSection_);
    if (currentNotes_.count[section] > 0)
    {
        currentNotes_.count[section] = 0;
        currentNotes_.notes[section] = {-1, -1, -1};
        voiceNotes(droneSection_, nullptr, 0, at, false, 0.0f, true);
    }
    droneSection_ = -1;
    droneReleaseAt_ = -1;
}

} // namespace torvalune
