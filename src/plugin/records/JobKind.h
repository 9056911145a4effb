#pragma once

#include <cstdint>

namespace torvalune {

// The worker's job kinds; the values are stable (5 is not used).
enum class JobKind : std::int32_t
{
    learnCaptured = 1,
    learnFile = 2,
    updateArrangement = 3,
    typedLyrics = 4, // nothing posts it
    demoVocal = 6,
    studioRender = 7,
    dragExport = 8,
    alignVocal = 9,
    loadStudioVoices = 10,
};

} // namespace torvalune
