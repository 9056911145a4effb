#pragma once

#include "settings/ChoirSettings.h"

#include <string>
#include <vector>

namespace torvalune {

// Blends record `a` towards record `b` by `amount` (clamped to 0..1; not a number counts as 0),
// row by row in parameter units (dB, percent, 1-based key, choice index). Interpolating rows are
// blended (whole-number rows rounded); the other rows switch to b's value at 0.5. The rows that
// never morph, "quality" among them, and the fields bound to no parameter keep a's values.
// Allocates nothing once the parameter table exists; not for the audio thread.
ChoirSettings morphSettings(const ChoirSettings& a, const ChoirSettings& b, float amount);

// The 20 parameter ids that make up an arrangement, in the order a harmony variation sets them.
// Built once on first use (thread-safe).
const std::vector<std::string>& arrangementParameterIds();
std::vector<std::string> buildArrangementParameterIds();

// Copies the 20 arrangement fields from `src` into `dst`. The mode is copied only when neither
// record is in MIDI mode.
void copyArrangementFields(ChoirSettings& dst, const ChoirSettings& src) noexcept;

} // namespace torvalune
