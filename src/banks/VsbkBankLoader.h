#pragma once

#include "banks/SingerSourceBank.h"

#include <cstdint>
#include <string>

namespace torvalune {

// A VSBK unit bank: a folder with one recorded voice cut into units, described by
// "manifest.json" and stored in a data file ("units.bin" unless the manifest names another, which
// must lie inside the folder). Only sustained vowels ("V"), unvoiced consonants ("C") and breaths
// ("BREATH") are used; units that fail their own tests are skipped.
//
// Appends one sampled singer (a copy of development singer 0 of `section`, named `name`) to
// `bank` and returns true; on failure `bank` is unchanged and `error` holds the reason. Every
// size and offset of the data file is checked against the file before it is read, and every
// number of the manifest before it is used; an accepted vowel's pitch marks must lie inside its
// record in strictly ascending order. The manifest (at most kMaxBankTextBytes) and the data file
// are read only when they are regular files, the data file only inside the folder's real path.
// Units naming one record with the same finishing share one SampleData. Runs on the bank-loader
// thread.
bool loadVsbkBank(SingerSourceBank& bank, const std::string& folder, std::int32_t section, const std::string& name,
                  std::string& error);

} // namespace torvalune
