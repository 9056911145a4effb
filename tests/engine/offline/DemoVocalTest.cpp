#include "engine/offline/DemoVocal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

// The pitch of audio[from, from + span), Hz: the shortest lag between 80 and 600 Hz whose
// normalised autocorrelation comes within 10 % of the best (so octaves below do not win).
double pitchAt(const std::vector<float>& audio, std::size_t from, std::size_t span, double rate)
{
    const auto shortest = static_cast<std::size_t>(rate / 600.0);
    const auto longest = static_cast<std::size_t>(rate / 80.0);
    std::vector<double> score(longest + 1, 0.0);
    double energy = 1e-12;
    for (std::size_t i = from; i < from + span; ++i)
        energy += static_cast<double>(audio[i]) * audio[i];
    double best = 0.0;
    for (std::size_t lag = shortest; lag <= longest; ++lag)
    {
        double sum = 0.0;
        double norm = 1e-12;
        for (std::size_t i = from; i < from + span; ++i)
        {
            sum += static_cast<double>(audio[i]) * audio[i + lag];
            norm += static_cast<double>(audio[i + lag]) * audio[i + lag];
        }
        score[lag] = sum / std::sqrt(energy * norm);
        best = std::max(best, score[lag]);
    }
    for (std::size_t lag = shortest + 1; lag < longest; ++lag)
        if (score[lag] >= 0.9 * best && score[lag] >= score[lag - 1] && score[lag] >= score[lag + 1])
            return rate / static_cast<double>(lag);
    return 0.0;
}

TEST(DemoVocal, TenSyllablesOnTwelveNotesWithTheMelismasSplittingTheirVowels)
{
    const DemoVocal demo = synthesizeDemoVocal(makeDemoPhrase(), 48000.0);
    const VocalAnalysis& a = demo.analysis;
    ASSERT_EQ(a.syllables.size(), 10u);
    ASSERT_EQ(a.notes.size(), 12u);
    const std::int32_t pitches[12] = {60, 62, 64, 65, 64, 62, 64, 65, 67, 69, 67, 60};
    for (std::size_t i = 0; i < 12; ++i)
        EXPECT_EQ(a.notes[i].pitch, pitches[i]) << i;
    for (const std::size_t s : {std::size_t{2}, std::size_t{7}})
    {
        const Syllable& syllable = a.syllables[s];
        ASSERT_EQ(syllable.noteCount, 2) << s;
        const SungNote& second = a.notes[static_cast<std::size_t>(syllable.firstNote + 1)];
        EXPECT_EQ(second.start, syllable.nucleusStart + syllable.nucleusDuration / 2);
        EXPECT_EQ(second.joined, 1);
    }
    EXPECT_EQ(demo.audio.size(), static_cast<std::size_t>(a.length));
}

// Each note is queued once: every note sounds at its own pitch to the end of a long phrase.
// (Queued again every block, the old notes would fill the voice's 64-event queue once the phrase
// has enough of them, and the later notes and phonemes would be dropped.)
TEST(DemoVocal, EveryNoteOfALongPhraseSoundsAtItsPitch)
{
    const double rate = 48000.0;
    DemoPhrase phrase = makeDemoPhrase();
    phrase.text.clear();
    phrase.syllableNotes.clear();
    const std::int32_t cycle[4] = {57, 60, 64, 62};
    for (int i = 0; i < 80; ++i)
    {
        phrase.text += "la ";
        phrase.syllableNotes.push_back({cycle[i % 4]});
    }
    phrase.syllableSeconds = 0.25;
    const DemoVocal demo = synthesizeDemoVocal(phrase, rate);
    const VocalAnalysis& a = demo.analysis;
    ASSERT_EQ(a.notes.size(), 80u);
    for (std::size_t i = 0; i < a.notes.size(); ++i)
    {
        const SungNote& note = a.notes[i];
        const auto span = static_cast<std::size_t>(0.03 * rate);
        const auto from = static_cast<std::size_t>(note.start + note.length / 2) - span / 2;
        const double expected = 440.0 * std::exp2((note.pitch - 69) / 12.0);
        const double heard = pitchAt(demo.audio, from, span, rate);
        ASSERT_GT(heard, 0.0) << "note " << i;
        // Pitch class only: the estimator may land an octave off on a strong second harmonic.
        const double cents = 1200.0 * std::log2(heard / expected);
        EXPECT_NEAR(cents - 1200.0 * std::round(cents / 1200.0), 0.0, 60.0) << "note " << i;
    }
}

TEST(DemoVocal, LengthPeakBlocksAndReproducibility)
{
    for (const double rate : {48000.0, 96000.0})
    {
        SCOPED_TRACE(rate);
        const DemoVocal one = synthesizeDemoVocal(makeDemoPhrase(), rate);
        const DemoVocal two = synthesizeDemoVocal(makeDemoPhrase(), rate);
        EXPECT_EQ(one.audio, two.audio);
        ASSERT_EQ(one.audio.size(), static_cast<std::size_t>(one.analysis.length));
        float peak = 0.0f;
        for (const float v : one.audio)
            peak = std::max(peak, std::fabs(v));
        EXPECT_FLOAT_EQ(peak, 0.5f);
        // Blocks of 32 samples, 64 above 60 kHz; the last partial block stays silent.
        const std::size_t block = rate > 60000.0 ? 64 : 32;
        const std::size_t rendered = one.audio.size() / block * block;
        for (std::size_t i = rendered; i < one.audio.size(); ++i)
            ASSERT_EQ(one.audio[i], 0.0f) << i;
        EXPECT_EQ(one.analysis.sampleRate, rate);
    }
}

TEST(DemoVocal, FramePitchesFollowTheNotes)
{
    const DemoVocal demo = synthesizeDemoVocal(initDemoPhrase(), 48000.0);
    const VocalAnalysis& a = demo.analysis;
    ASSERT_EQ(a.notes.size(), 5u);
    std::size_t voiced = 0;
    for (std::size_t j = 0; j < a.frames.size(); ++j)
    {
        const AnalysisFrame& f = a.frames[j];
        if (!(f.clarity > 0.0f))
            continue;
        ++voiced;
        const std::int64_t t = static_cast<std::int64_t>(j) * a.hop;
        std::size_t at = 0;
        while (at + 1 < a.notes.size() && a.notes[at + 1].start <= t)
            ++at;
        EXPECT_EQ(f.note, a.notes[at].pitch) << j;
        EXPECT_NEAR(f.f0, 440.0 * std::exp2((a.notes[at].pitch - 69) / 12.0), 1e-2) << j;
    }
    EXPECT_GT(voiced, 0u);
}

} // namespace
} // namespace torvalune
