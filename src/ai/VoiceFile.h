#pragma once

#include "banks/JsonValue.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace torvalune {

// One named array of numbers from a voice file. `data` always holds exactly the product of
// `shape` elements, row-major (the last dimension varies fastest); half-precision files are
// widened to 32-bit floats when read.
struct VoiceTensor
{
    std::vector<std::int32_t> shape;
    std::vector<float> data;
};

// A loaded voice file: its tensors by name (byte-wise order) and the header's "meta" value (null
// until a file with "meta" is read). Never modified after loading, so any number of threads may
// read it at once without locking.
struct VoiceFile
{
    std::map<std::string, VoiceTensor> tensors;
    JsonValue meta;

    // The tensor of that name; throws std::runtime_error("missing weight <name>") when there is
    // none. Callers that must not raise ask `hasTensor` first.
    const VoiceTensor& tensor(const std::string& name) const;

    bool hasTensor(const std::string& name) const noexcept;
};

// Reads the voice file at `path` ("TVLNCVW1", a 32-bit header length H, H bytes of JSON header,
// then the data area) into `file`. Adds to `file`: nothing is emptied first, a tensor whose name
// is already present is replaced, and "meta" replaces `file.meta` only when the header has one.
// False: `error` names the failure (the path, or the JSON reader's message) and `file` keeps what
// was stored before the failing step. Every size, shape and offset is checked against the file
// before anything is allocated, so a forged header cannot make it allocate more than the file
// holds or read header bytes as weights. Tensors may share bytes of the data area, but their
// summed bytes may be at most 4 times the area (so what is allocated stays within 8 times the file,
// halves widened). Only a regular file is opened: a pipe or device is refused at once. Nothing is
// thrown: running out of memory is an error too.
bool readVoiceFile(VoiceFile& file, const std::string& path, std::string& error);

} // namespace torvalune
