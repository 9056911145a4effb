/*
 * Turns frames into raw bytes and back by plain memory copies, which the fixed, trivially copyable
 * record layout makes possible. Reading checks the sizes first, then copies, then clamps the
 * fields used as table indexes.
 */
#include "analysis/records/AnalysisFrame.h"

#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cstring>

namespace torvalune {

std::vector<std::uint8_t> frameArrayBytes(std::span<const AnalysisFrame> frames)
{
    std::vector<std::uint8_t> bytes(frames.size() * sizeof(AnalysisFrame));
    // An empty vector may return a null pointer, which memcpy must not receive even for zero
    // bytes.
    if (!bytes.empty())
        std::memcpy(bytes.data(), frames.data(), bytes.size());
    return bytes;
}

bool readFrameArray(std::span<const std::uint8_t> bytes, std::int32_t recordSize,
                    std::vector<AnalysisFrame>& frames)
{
    // 144 bytes give 2 records, while 100 bytes are refused before frames is touched.
    if (recordSize != kAnalysisFrameSize || bytes.empty() || bytes.size() % sizeof(AnalysisFrame) != 0)
        return false;
    const std::size_t count = bytes.size() / sizeof(AnalysisFrame);
    frames.resize(count);
    std::memcpy(frames.data(), bytes.data(), bytes.size());
    // The bytes come from a saved state: anything used as a table index is brought into range.
    for (AnalysisFrame& frame : frames)
    {
        for (std::uint8_t& row : frame.vowelRows)
            row = std::min<std::uint8_t>(row, kVowelFormantRowCount - 1);
        frame.phoneme = std::min<std::uint8_t>(frame.phoneme, kPhonemeCount - 1);
    }
    return true;
}

} // namespace torvalune
