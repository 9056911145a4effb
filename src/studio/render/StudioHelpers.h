#pragma once

#include "settings/Stopwatch.h"

#include <cstdint>
#include <string>

namespace torvalune {
struct PhraseCache;
}

namespace torvalune::studio {

// Small functions shared by the render driver, the singer choice and the slot work. All re-entrant.

// Whether the environment variable (a render switch) is set and its value ("" when it is not).
// "Present" switches act whatever their value, the empty text included.
bool present(const char* name);
std::string valueOf(const char* name);

// SplitMix64's finaliser of x + golden ratio with the lowest bit set: odd, so never 0 (a valid
// xorshift seed).
std::uint64_t splitmixSeed(std::uint64_t x);

// For an identifier longer than 9 characters that begins "child_", the decimal number starting
// at index 7 as atol reads it (leading white space and a sign accepted, 0 without digits; clamped
// to the int range); 10 for every other identifier.
int childIdNumber(const std::string& singerId);

// True when the slot (0..95) has a sample buffer; false for any other slot, negative ones
// included, and for an empty buffer.
bool slotHasAudio(const PhraseCache& cache, int slot);

// One diagnostic line at a named point of the render, only when TORVALUNE_STUDIO_PROFILE is
// present (any value): the resident memory now and the largest value any checkpoint of the
// process has seen, in GB of 2^30 bytes. The largest value is process-wide (an atomic).
void studioCheckpoint(const char* name);

// The process's resident memory in bytes (VmRSS of /proc/self/status); 0 when unreadable.
std::uint64_t residentMemoryBytes();

} // namespace torvalune::studio
