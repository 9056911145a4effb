// readCtl1 and the frame restore over any input: the CTL1 text before the first NUL byte, the
// persisted frame array after it.

#include "analysis/AnalysisChecks.h"

#include <cstddef>
#include <cstdint>
#include <span>

// Runs both halves of the input through one VocalAnalysis, so the restored frames are checked
// against the events the text has just produced. Text that readCtl1 refuses ends the run before
// the frame bytes are looked at.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    const auto [text, frameBytes] = fuzz::splitAtNul(data, size);
    VocalAnalysis a;
    // Taken before the read, so a refused text can be shown to have left the analysis as it was.
    const std::string untouched = writeCtl1(a);
    std::string error;
    if (!readCtl1(a, std::string(text), error))
    {
        FUZZ_CHECK(!error.empty());
        FUZZ_CHECK(writeCtl1(a) == untouched && a.syllables.empty());
        return 0;
    }
    FUZZ_CHECK(error.empty());
    FUZZ_CHECK(a.sampleRate >= kCtl1MinSampleRate && a.sampleRate <= kCtl1MaxSampleRate);
    FUZZ_CHECK(a.hop >= 1 && a.hop <= kCtl1MaxHop && a.length >= 0);
    fuzz::checkAnalysis(a);
    fuzz::checkCtl1FixedPoint(a);

    const auto* bytes = reinterpret_cast<const std::uint8_t*>(frameBytes.data());
    const bool restored = a.restoreFrames(std::span<const std::uint8_t>(bytes, frameBytes.size()), kAnalysisFrameSize);
    if (restored)
        FUZZ_CHECK(a.frames.size() * kAnalysisFrameSize == frameBytes.size());
    // From here the checks also run after a refused restore, which must still leave at least one
    // valid frame.
    FUZZ_CHECK(!a.frames.empty());
    for (const AnalysisFrame& frame : a.frames)
    {
        // The size is cast to a signed type because an unsigned comparison would turn -1 into a
        // huge index. Without events, only -1 passes.
        FUZZ_CHECK(frame.eventIndex >= -1 && frame.eventIndex < static_cast<std::int32_t>(a.events.size()));
        FUZZ_CHECK(frame.phoneme < kPhonemeCount);
        for (const std::uint8_t row : frame.vowelRows)
            FUZZ_CHECK(row <= 17);
    }
    return 0;
}
