#pragma once

namespace torvalune {

// One second-order section in transposed direct form II, a0 normalised to 1. The default
// section passes its input through.
struct Biquad
{
    float b0 = 1.0f;
    float b1 = 0.0f;
    float b2 = 0.0f;
    float a1 = 0.0f;
    float a2 = 0.0f;
    float z1 = 0.0f;
    float z2 = 0.0f;

    // Audio thread.
    float process(float x) noexcept
    {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }

    void clearState() noexcept { z1 = z2 = 0.0f; }

    // Denormal guard: state values below 1e-20 in magnitude become 0.
    void flushState() noexcept
    {
        if (z1 < 1e-20f && z1 > -1e-20f)
            z1 = 0.0f;
        if (z2 < 1e-20f && z2 > -1e-20f)
            z2 = 0.0f;
    }
};

// RBJ high-pass and low-pass designs. A frequency below 5 Hz becomes 5 Hz, one above 0.49 x rate
// becomes 0.49 x rate. The section's state values are left as they are. Cannot fail.
void designHighPass(Biquad& section, float frequency, float q, float sampleRate) noexcept;
void designLowPass(Biquad& section, float frequency, float q, float sampleRate) noexcept;

} // namespace torvalune
