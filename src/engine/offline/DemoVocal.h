#pragma once

#include "analysis/records/VocalAnalysis.h"

#include <cstdint>
#include <string>
#include <vector>

namespace torvalune {

// A short sung phrase for trying the system without a recording.
struct DemoPhrase
{
    std::string text;                                // the lyric line
    std::vector<std::vector<std::int32_t>> syllableNotes; // MIDI notes per syllable; several = a melisma
    double syllableSeconds = 0.55;                   // handed to the text analysis
    std::int32_t section = 2;                        // of the demo singer, 0 soprano .. 3 bass
    float vibrato = 0.45f;
    float power = 0.55f;
    std::uint64_t seed = 54176;
};

// The demo's mono audio at the requested rate and the analysis it was sung from.
struct DemoVocal
{
    std::vector<float> audio;
    VocalAnalysis analysis;
};

// "we will rise again" on 60 62 64 62 60, tenor.
DemoPhrase initDemoPhrase();

// The built-in demo: the line twice, ten syllables on twelve notes with two melismas.
DemoPhrase makeDemoPhrase();

// Sings the phrase with one development singer through the ordinary singer voice, in blocks of
// 32 samples (64 above 60 kHz); the audio peaks at half scale unless silent. One phrase and rate
// give one output. Runs on the calling thread with private objects; allocates.
DemoVocal synthesizeDemoVocal(const DemoPhrase& phrase, double sampleRate);

} // namespace torvalune
