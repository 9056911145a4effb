#pragma once

#include "banks/SingerSourceBank.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace torvalune {

// The one entry through which a singer bank is loaded from disk, on the bank-loader thread. A
// folder holding "bank.json" loads as that bank (a faulty one does not fall back). Otherwise the
// folder itself, when it is a VSBK unit bank, or else its VSBK subfolders in sorted order, become
// one sampled alto (mean vowel pitch above 210 Hz) or tenor each, and every section is completed
// with development singers.
//
// Returns a complete bank, or null with one error sentence; no exception leaves it (file-system
// and allocation failures become the error text). `cancelled` (may be empty) is asked before each
// VSBK folder. On success the VSBK path empties `error`; the bank.json path leaves it as it came.
std::unique_ptr<SingerSourceBank> loadBankDirectory(const std::string& dir, std::string& error,
                                                    const std::function<bool()>& cancelled);

// True when the folder holds both "manifest.json" and "units.bin"; false also when the file
// system cannot answer.
bool isVsbkBankDir(const std::filesystem::path& dir) noexcept;

} // namespace torvalune
