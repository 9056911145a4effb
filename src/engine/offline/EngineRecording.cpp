#include "engine/core/ChoirEngine.h"

namespace torvalune {

namespace {

// What a long performance's phoneme events need; the audio thread never grows the vector.
constexpr std::size_t kRecordingReserve = 262144;

} // namespace

void ChoirEngine::setRecording(bool on)
{
    recordingPhonemes_ = on;
    recordedNotes_.clear();
    if (on && recordedNotes_.capacity() < kRecordingReserve)
        recordedNotes_.reserve(kRecordingReserve);
}

} // namespace torvalune
