#pragma once

#include "ai/VoiceFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace torvalune {

// One reference singer of a timbre profile, from the header's "singers" list.
struct ProfileSinger
{
    std::string name;
    std::string source;
    std::uint8_t kind = 0; // 0 woman or other, 1 "man", 2 "child"
    float median = 60.0f;  // median pitch, note number
};

// How each reference singer sounds: for every singer, content class and pitch band a 128-value
// spectral envelope and its change with loudness, read from "profiles.cvw". Read-only once
// loaded: any number of threads may call `nearestClass` and `envelope` at once.
//
// Tensors (S singers, C classes, N pitch bands): "centroids" [C, 768] and "table"
// [S, C, N + 1, 128] are required; "counts" [S, C, N + 1], "class_mean" [S, C, 128], "slope"
// [S, 128] and "loud_ref" [S] are fetched when first needed ("missing weight <name>" when
// absent). Every tensor present must have its shape, checked at `load`.
class TimbreProfile
{
public:
    VoiceFile file;
    std::vector<ProfileSinger> singers;
    std::vector<float> centroidNorms; // squared length of each centroid
    std::int32_t classes = 64;
    std::int32_t pitchLo = 33; // note number at the bottom of band 1
    std::int32_t pitchW = 3;   // semitones per band
    std::int32_t pitchN = 19;  // pitch bands; band 0 holds frames without a usable pitch
    bool loaded = false;

    // Reads the profile. False with the reader's text, "<path>: not a timbre profile file" (no
    // singers, "table" or "centroids" missing, or "classes", "pitchW" or "pitchN" below 1 or not
    // a 32-bit number) or "<path>: bad tensor <name>" (a tensor whose shape disagrees with the
    // singers and the meta values).
    bool load(const std::string& path, std::string& error);

    // The class whose centroid is nearest to a content frame of 768 floats (the first of equals).
    std::int32_t nearestClass(const float* frame) const;

    // Writes the 128-value envelope of `singer` for class `contentClass` at `pitchHz` (0 or 60 Hz
    // and below: band 0) and `loudness` (in the unit of "loud_ref") to `out`. Throws
    // std::runtime_error for a singer or class outside the profile and "missing weight <name>"
    // for an absent tensor it needs. Allocates nothing.
    void envelope(std::int32_t singer, std::int32_t contentClass, float pitchHz, float loudness, float* out) const;
};

} // namespace torvalune
