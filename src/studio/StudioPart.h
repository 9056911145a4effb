#pragma once

#include <cstdint>
#include <vector>

namespace torvalune::studio {

// The studio render's record of one part: one per slot with guide audio, in slot order. The
// driver sets slot, section and kind; the guide analysis fills the measures; the singer choice
// sets singer and tract.
struct StudioPart
{
    std::int32_t slot = -1;    // 0..95
    std::int32_t section = 0;  // slot / 24
    std::int32_t kind = 0;     // 0 woman, 1 man, 2 child
    std::vector<float> guide44;   // the guide at 44100 Hz; released at the end of the analysis
    std::vector<float> spectra;   // 128 x frameCount log-mel bands, band-major
    std::vector<float> f0;        // Hz per spectrum frame, 0 unvoiced
    std::vector<float> loudnessDb; // dB per spectrum frame
    std::vector<float> trackF0;      // 10 ms pitch track, only when the guide record was unusable
    std::vector<float> trackClarity;
    std::vector<float> guideEnvelope; // ln(RMS + 1e-5) of the guide in 220-sample steps at 44.1 kHz
    std::int32_t frameCount = 0;      // spectrum frames
    float pitch = 60.0f;              // upper median MIDI note of the voiced frames
    double lagSeconds = 0.0;          // how late the guide sings behind the lead, 0 .. 16 x 220 / 44100
    std::int32_t singer = -1;         // index into the timbre profile's singer list
    float tract = 1.0f;               // frequency factor of the singer's envelope
};

} // namespace torvalune::studio
