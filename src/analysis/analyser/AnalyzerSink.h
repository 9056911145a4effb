#pragma once

#include "analysis/records/AnalysisFrame.h"
#include "analysis/records/VocalAnalysis.h"

#include <cstdint>

namespace torvalune {

// Receives everything the vocal analyser finds, at the moment it is known. The analyser calls
// the sink synchronously on its own thread, inside VocalAnalyser::process; a sink used on the
// audio thread must not allocate or lock in these calls.
//
// Per analysed hop the calls come in this order: at most one activity, the phonemes committed in
// the hop, at most one note (a start or an end), then frame.
struct AnalyzerSink
{
    virtual ~AnalyzerSink() = default;

    // Once per analysed hop k, after every other call for that hop.
    virtual void frame(std::uint64_t hopIndex, const AnalysisFrame& frame) = 0;

    // Whenever the phoneme tracker commits a phoneme (0 to 3 times per hop).
    virtual void phoneme(const PhonemeEvent& event) = 0;

    // A note start (pitch >= 0, level 0..1) or the end of the held note (pitch -1, joined false,
    // level 0). start is a sample index.
    virtual void note(std::int64_t start, std::int32_t pitch, bool joined, float level) = 0;

    // The level gate opened (active) or stayed closed for its hold time (not active).
    virtual void activity(std::int64_t sample, bool active) = 0;
};

// Appends everything into a VocalAnalysis it does not own. It grows vectors, so it is used off
// the audio thread only.
class CollectorSink final : public AnalyzerSink
{
public:
    explicit CollectorSink(VocalAnalysis& analysis) noexcept : analysis_(&analysis) {}

    void frame(std::uint64_t hopIndex, const AnalysisFrame& frame) override;
    void phoneme(const PhonemeEvent& event) override;
    void note(std::int64_t start, std::int32_t pitch, bool joined, float level) override;
    void activity(std::int64_t, bool) override {}

private:
    VocalAnalysis* analysis_;
};

} // namespace torvalune
