// readFrameArray over any bytes: the first four are the record size (i32, little-endian), the
// rest the array.

#include "analysis/records/AnalysisFrame.h"
#include "settings/PhonemeTable.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    if (size < 4)
        return 0;
    const auto recordSize = static_cast<std::int32_t>(static_cast<std::uint32_t>(data[0]) | (data[1] << 8)
                                                      | (data[2] << 16) | (static_cast<std::uint32_t>(data[3]) << 24));
    const std::span<const std::uint8_t> bytes(data + 4, size - 4);
    std::vector<AnalysisFrame> frames(3);
    if (!readFrameArray(bytes, recordSize, frames))
    {
        FUZZ_CHECK(frames.size() == 3);
        return 0;
    }
    FUZZ_CHECK(recordSize == kAnalysisFrameSize);
    FUZZ_CHECK(!frames.empty() && frames.size() * kAnalysisFrameSize == bytes.size());
    for (const AnalysisFrame& frame : frames)
    {
        FUZZ_CHECK(frame.phoneme < kPhonemeCount);
        for (const std::uint8_t row : frame.vowelRows)
            FUZZ_CHECK(row <= 17);
    }
    // What was read writes back to bytes that read back to themselves.
    const std::vector<std::uint8_t> written = frameArrayBytes(frames);
    std::vector<AnalysisFrame> again;
    FUZZ_CHECK(readFrameArray(written, kAnalysisFrameSize, again));
    FUZZ_CHECK(frameArrayBytes(again) == written);
    return 0;
}
