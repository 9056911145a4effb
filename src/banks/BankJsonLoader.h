#pragma once

#include "banks/JsonValue.h"
#include "banks/SingerSourceBank.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace torvalune {

// A bank folder described by a "bank.json" file of format "torvalune-bank-1": named singers by
// section, each built on a development singer's recipes and carrying the recorded units that the
// file lists, ensemble units per section, and twelve development singers for every section the
// file leaves empty. Runs on the bank-loader thread; writes nothing to disk.
//
// Null on failure, with one error sentence; nothing partial is returned. `cancelled` (may be
// empty) is polled before every unit entry; when it answers true the error is "cancelled".
// Unit file names must stay inside the folder, also once links are resolved; every number is
// checked before it is used, pitch marks must be strictly ascending, and a recording must hold at
// least one frame of finite samples. bank.json is read only when it is a regular file of at most
// kMaxBankTextBytes. Each WAV file is read once per load: units that name it with the same
// finishing (pitch, loop, marks, kind) share one SampleData.
std::unique_ptr<SingerSourceBank> loadBankJson(const std::string& dir, std::string& error,
                                               const std::function<bool()>& cancelled);

// Reads one unit entry and its WAV file into `unit` (passed in its default state) with a new
// shared SampleData; voiced units are finished (marks, sustain, RMS, envelope). False with
// `error` set when the entry cannot be used.
bool parseUnitEntry(const JsonValue& entry, const std::string& dir, BankUnit& unit, std::string& error);

// The whole file, byte for byte; false when it is not a regular file or cannot be read.
bool readTextFile(const std::string& path, std::string& text);

// 0 soprano ("sop..", "s"), 1 alto ("alt..", "a"), 2 tenor ("ten..", "t"), 3 bass ("bas..",
// "bar..", "b"), any case; -1 for anything else.
std::int32_t sectionFromName(std::string name);

// 0 for "pp", "p", "soft"; 2 for "f", "ff", "loud"; 1 for anything else (case-sensitive).
std::int32_t dynamicFromName(const std::string& name);

} // namespace torvalune
