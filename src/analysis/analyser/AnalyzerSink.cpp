/*
 * Stores what the analyser reports into the borrowed VocalAnalysis as it arrives. A note goes in
 * with length 0, meaning still open, and gets its real length when the next start or end arrives.
 */
#include "analysis/analyser/AnalyzerSink.h"

#include <algorithm>

namespace torvalune {

void CollectorSink::frame(std::uint64_t hopIndex, const AnalysisFrame& frame)
{
    std::vector<AnalysisFrame>& frames = analysis_->frames;
    // Hops that were skipped become default frames, so the index still equals the hop.
    if (hopIndex >= frames.size())
        frames.resize(static_cast<std::size_t>(hopIndex) + 1);
    frames[static_cast<std::size_t>(hopIndex)] = frame;
}

void CollectorSink::phoneme(const PhonemeEvent& event)
{
    analysis_->events.push_back(event);
}

void CollectorSink::note(std::int64_t start, std::int32_t pitch, bool joined, float level)
{
    std::vector<SungNote>& notes = analysis_->notes;
    if (!notes.empty() && notes.back().length == 0)
    {
        SungNote& open = notes.back();
        // At least 1, since 0 would still read as open.
        open.length = static_cast<std::int32_t>(std::max<std::int64_t>(1, start - open.start));
    }
    if (pitch < 0)
        return;
    SungNote note;
    note.start = start;
    note.length = 0;
    note.pitch = pitch;
    note.cents = 0.0f;
    note.level = level;
    note.vibratoRate = 0.0f;
    note.vibratoDepth = 0.0f;
    note.syllable = -1;
    note.joined = joined ? 1 : 0;
    notes.push_back(note);
}

} // namespace torvalune
