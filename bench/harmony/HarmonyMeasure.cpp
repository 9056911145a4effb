// Harmony measure: learns each tune of the tune table from a synthesised lead (a harmonic tone
// with vibrato through vowel formants), sings the learned take through the engine with the lead
// voice as voice source and prints, per tune, the detected key and chords and, per take segment,
// what the sections sound: whether they spell the segment's chord with its third, any minor
// second or ninth above the bass that the take itself did not have, and any section at or below
// the section under it where the take kept them apart. A program that prints figures, not a test.
//
// Usage: torvalune_harmony_measure [register] [--flagged]
//   register 0 AROUND LEAD, 1 CHOIR RANGES (default 1); --flagged prints only the segments that
//   break one of the rules, not every segment.

#include "analysis/CapturedPerformance.h"
#include "analysis/fixtures/TuneTable.h"
#include "engine/core/ChoirEngine.h"
#include "support/EngineTestAccess.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace torvalune {
namespace {

constexpr double kRate = 48000.0;
constexpr std::int32_t kBlock = 256;

// Gain of a two-pole resonance at hz for a formant at centre with the given bandwidth.
double formantGain(double hz, double centre, double bandwidth)
{
    const double x = (hz - centre) / (0.5 * bandwidth);
    return 1.0 / std::sqrt(1.0 + x * x);
}

// The tune as a sung "ah": harmonics under three formants, 5.5 Hz vibrato of +-30 cents, 20 ms
// fades at each note's ends; half a second of silence before and after.
std::vector<float> synthesiseLead(const std::vector<SungNote>& notes, std::int64_t lead)
{
    const std::int64_t end = notes.empty() ? lead : notes.back().start + notes.back().length;
    std::vector<float> out(static_cast<std::size_t>(end + lead), 0.0f);
    double phase = 0.0;
    for (const SungNote& n : notes)
    {
        const double base = 440.0 * std::pow(2.0, (n.pitch - 69) / 12.0);
        const auto fade = static_cast<std::int64_t>(0.02 * kRate);
        for (std::int64_t i = 0; i < n.length; ++i)
        {
            const double t = static_cast<double>(n.start + i) / kRate;
            const double hz = base * std::pow(2.0, 30.0 / 1200.0 * std::sin(2.0 * std::numbers::pi * 5.5 * t));
            phase += hz / kRate;
            phase -= std::floor(phase);
            double y = 0.0;
            for (int k = 1; k <= 24 && k * hz < 0.45 * kRate; ++k)
            {
                const double f = k * hz;
                const double g = formantGain(f, 700.0, 130.0) + 0.5 * formantGain(f, 1220.0, 150.0)
                                 + 0.25 * formantGain(f, 2600.0, 200.0);
                y += g / k * std::sin(2.0 * std::numbers::pi * k * phase);
            }
            const double env = std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(n.length - i) / fade});
            out[static_cast<std::size_t>(n.start + i)] += static_cast<float>(0.12 * env * y);
        }
    }
    return out;
}

struct Counts
{
    int segments = 0;
    int noThird = 0;
    int takeNoThird = 0; // of which the take itself had no third
    int createdMinorSecond = 0;
    int crossing = 0;
    int unison = 0;
};

std::vector<std::int32_t> sectionNotes(const PartNotes& p, int s)
{
    std::vector<std::int32_t> v;
    for (int i = 0; i < p.count[static_cast<std::size_t>(s)]; ++i)
        v.push_back(p.notes[static_cast<std::size_t>(s)][static_cast<std::size_t>(i)]);
    return v;
}

std::vector<std::int32_t> allNotes(const PartNotes& p)
{
    std::vector<std::int32_t> v;
    for (int s = 0; s < kSectionCount; ++s)
        for (std::int32_t n : sectionNotes(p, s))
            v.push_back(n);
    return v;
}

// Pitch classes a minor second or ninth above the lowest note.
std::uint16_t minorSecondsOverBass(const std::vector<std::int32_t>& notes)
{
    if (notes.empty())
        return 0;
    const std::int32_t bass = *std::min_element(notes.begin(), notes.end());
    std::uint16_t bits = 0;
    for (std::int32_t n : notes)
        if (n > bass && pitchClass(n - bass) == 1)
            bits = static_cast<std::uint16_t>(bits | (1u << pitchClass(n)));
    return bits;
}

// Whether section s sounds at or below section s + 1 (0 apart, 1 unison, 2 below), lowest of
// the upper against highest of the lower.
int order(const PartNotes& p, int s)
{
    const auto upper = sectionNotes(p, s);
    const auto lower = sectionNotes(p, s + 1);
    if (upper.empty() || lower.empty())
        return 0;
    const std::int32_t u = *std::min_element(upper.begin(), upper.end());
    const std::int32_t l = *std::max_element(lower.begin(), lower.end());
    return u > l ? 0 : u == l ? 1 : 2;
}

std::string notesText(const PartNotes& p)
{
    std::string text;
    for (int s = 0; s < kSectionCount; ++s)
    {
        if (s > 0)
            text += " |";
        for (std::int32_t n : sectionNotes(p, s))
            text += " " + std::string(noteName(pitchClass(n))) + std::to_string(n / 12 - 1);
    }
    return text;
}

Counts measureTune(const test::Tune& tune, std::uint8_t vocalRegister, bool everySegment)
{
    const auto lead0 = static_cast<std::int64_t>(0.5 * kRate);
    const std::vector<SungNote> written = test::tuneNotes(tune, kRate, lead0);
    std::vector<float> lead = synthesiseLead(written, lead0);
    auto performance = performanceFromAudio(lead.data(), static_cast<int>(lead.size()), kRate, TakeOptions{});

    std::string chords;
    for (const ChordEvent& e : performance->chords)
        chords += (chords.empty() ? "" : " ") + chordName(e.chord);
    std::printf("\n%s (written in %s): key %s, confidence %.2f, %zu notes learned\n  chords: %s\n", tune.name,
                keyName({tune.root, tune.scale}).c_str(), keyName(performance->key).c_str(),
                performance->keyConfidence, performance->analysis.notes.size(), chords.c_str());

    const std::vector<TakeSegment> segments = performance->takes[0].segments;
    auto engine = std::make_unique<ChoirEngine>();
    engine->prepare(kRate, kBlock);
    ChoirSettings settings;
    settings.source = 1;      // CAPTURED
    settings.mode = 1;        // ARRANGE
    settings.voiceSource = 0; // LEAD VOCAL
    settings.vocalRegister = vocalRegister;
    settings.key = -1;
    settings.drone = 0;
    settings.people = 16;
    for (SectionSettings& s : settings.sections)
        s.people = 4;
    engine->setPerformance(std::move(performance));

    std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
    std::array<float*, ChoirEngine::kChannelCount> pointers{};
    for (std::size_t c = 0; c < out.size(); ++c)
    {
        out[c].assign(kBlock, 0.0f);
        pointers[c] = out[c].data();
    }
    PlayheadInfo playhead;
    playhead.positionValid = 1;
    playhead.isPlaying = 1;
    std::vector<float> input(kBlock, 0.0f);
    Counts counts;
    std::size_t next = 0;
    for (std::int64_t t = 0; t + kBlock <= static_cast<std::int64_t>(lead.size()); t += kBlock)
    {
        std::copy_n(lead.begin() + t, kBlock, input.begin());
        playhead.timeSamples = t;
        engine->process(input.data(), nullptr, pointers.data(), kBlock, &settings, nullptr, 0, playhead);
        // The segments that began in this block are placed by now; the last one placed sounds.
        while (next < segments.size() && segments[next].start < t + kBlock)
        {
            const TakeSegment& segment = segments[next++];
            if (next < segments.size() && segments[next].start < t + kBlock)
                continue;
            const PartNotes& sounding = EngineTestAccess::currentNotes(*engine);
            const std::vector<std::int32_t> notes = allNotes(sounding);
            if (notes.empty())
                continue;
            ++counts.segments;
            const auto spellsThird = [&segment](const std::vector<std::int32_t>& v) {
                bool third = false;
                for (std::int32_t n : v)
                    third = third || chordRoleOf(segment.chord, n) == kRoleThird;
                return third;
            };
            const bool third = spellsThird(notes);
            const bool takeThird = spellsThird(allNotes(segment.partNotes));
            bool needsThird = false; // sus and power chords have none
            for (std::int32_t k = 0; k < chordToneCount(segment.chord); ++k)
                needsThird = needsThird || chordToneRole(segment.chord, k) == kRoleThird;
            const bool hasThird = third || !needsThird;
            const bool takeHasThird = takeThird || !needsThird;
            const std::uint16_t created =
                static_cast<std::uint16_t>(minorSecondsOverBass(notes) & ~minorSecondsOverBass(allNotes(segment.partNotes)));
            int crossing = 0;
            int unison = 0;
            for (int s = 0; s + 1 < kSectionCount; ++s)
            {
                const int now = order(sounding, s);
                const int take = order(segment.partNotes, s);
                crossing += now == 2 && take != 2 ? 1 : 0;
                unison += now == 1 && take == 0 ? 1 : 0;
            }
            counts.noThird += hasThird ? 0 : 1;
            counts.takeNoThird += hasThird || takeHasThird ? 0 : 1;
            counts.createdMinorSecond += created != 0 ? 1 : 0;
            counts.crossing += crossing > 0 ? 1 : 0;
            counts.unison += unison > 0 ? 1 : 0;
            if (everySegment || !hasThird || created != 0 || crossing > 0 || unison > 0)
                std::printf("  %6.2f s %-5s lead %-4s take%-22s sung%-22s%s%s%s%s\n",
                            static_cast<double>(segment.start) / kRate, chordName(segment.chord).c_str(),
                            (std::string(noteName(pitchClass(segment.leadPitch))) + std::to_string(segment.leadPitch / 12 - 1)).c_str(),
                            notesText(segment.partNotes).c_str(), notesText(sounding).c_str(),
                            hasThird ? "" : takeHasThird ? "  NO THIRD" : "  NO THIRD (take has none)", created != 0 ? "  MINOR 2ND/9TH OVER BASS" : "",
                            crossing > 0 ? "  CROSSING" : "", unison > 0 ? "  UNISON" : "");
        }
    }
    std::printf("  segments %d, without third %d (take without third %d), created minor 2nd/9th %d, crossing %d, "
                "unison %d\n",
                counts.segments, counts.noThird, counts.takeNoThird, counts.createdMinorSecond, counts.crossing,
                counts.unison);
    return counts;
}

} // namespace
} // namespace torvalune

int main(int argc, char** argv)
{
    using namespace torvalune;
    std::uint8_t vocalRegister = 1;
    bool everySegment = true;
    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp(argv[i], "--flagged") == 0)
            everySegment = false;
        else
            vocalRegister = static_cast<std::uint8_t>(std::atoi(argv[i]) != 0 ? 1 : 0);
    }
    std::printf("register %s\n", vocalRegister == 1 ? "CHOIR RANGES" : "AROUND LEAD");
    Counts total;
    const auto& tunes = test::tuneTable();
    for (const test::Tune& tune : tunes)
    {
        const Counts c = measureTune(tune, vocalRegister, everySegment);
        total.segments += c.segments;
        total.noThird += c.noThird;
        total.takeNoThird += c.takeNoThird;
        total.createdMinorSecond += c.createdMinorSecond;
        total.crossing += c.crossing;
        total.unison += c.unison;
    }
    std::printf("\nall tunes: segments %d, without third %d (take without third %d), created minor 2nd/9th %d, "
                "crossing %d, unison %d\n",
                total.segments, total.noThird, total.takeNoThird, total.createdMinorSecond, total.crossing, total.unison);
    return 0;
}
