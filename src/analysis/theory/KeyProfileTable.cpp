/*
 * Holds the constant profiles that the key detectors read, each starting at the tonic; callers do
 * the rotation to a root.
 */
#include "analysis/theory/KeyDetection.h"

namespace torvalune {

// The header's extern declarations must come first: without them a namespace-scope const has
// internal linkage and other sources could not link to it.
const std::array<float, 12> majorKeyProfile = {
    6.35f, 2.23f, 3.48f, 2.33f, 4.38f, 4.09f, 2.52f, 5.19f, 2.39f, 3.66f, 2.29f, 2.88f,
};

const std::array<float, 12> minorKeyProfile = {
    6.33f, 2.68f, 3.52f, 5.38f, 2.60f, 3.53f, 2.54f, 4.75f, 3.98f, 2.69f, 3.34f, 3.17f,
};

// Row order must match MelodyProfile, whose values index this table.
const std::array<std::array<float, 12>, 4> melodyProfiles = {{
    {-1.7291f, -3.4541f, -1.5853f, -3.0824f, -1.8905f, -3.0408f, -3.7028f, -2.1701f, -3.5986f,
     -2.4842f, -3.5615f, -2.7579f},
    {-1.8056f, -3.6365f, -1.2765f, -2.9129f, -2.2856f, -3.9441f, -4.0690f, -2.0760f, -3.5885f,
     -2.6219f, -4.1271f, -2.3442f},
    {-2.0561f, -3.5673f, -2.5151f, -1.9766f, -3.5204f, -1.8638f, -3.2817f, -1.8137f, -2.6897f,
     -3.6942f, -2.1285f, -3.5992f},
    {-2.0237f, -3.4907f, -2.6009f, -1.9018f, -3.4862f, -1.9833f, -2.9657f, -1.7923f, -2.7140f,
     -3.6321f, -2.2313f, -3.5975f},
}};

} // namespace torvalune
