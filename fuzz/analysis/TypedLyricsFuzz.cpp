// Typed lyrics over any text: an analysis made from the text alone, and the text put on a sung
// analysis. Both keep the analysis's promises, and their CTL1 texts read back to themselves.

#include "analysis/AnalysisChecks.h"
#include "analysis/lyrics/TypedLyrics.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const VocalAnalysis typed = analysisFromText(text, 48000.0, 0.25, 62);
    fuzz::checkAnalysis(typed);
    if (static_cast<double>(typed.length) <= kCtl1MaxSeconds * typed.sampleRate)
        fuzz::checkCtl1FixedPoint(typed);

    static const VocalAnalysis sung = [] {
        VocalAnalysis a = analysisFromText("la di da, so far away", 48000.0, 0.3, 60);
        for (PhonemeEvent& e : a.events)
            e.fromLyrics = 0;
        a.rebuildPhrases();
        return a;
    }();
    VocalAnalysis applied = sung;
    applyTypedWords(applied, text);
    fuzz::checkAnalysis(applied);
    fuzz::checkCtl1FixedPoint(applied);
    (void)applied.wordsText();
    return 0;
}
