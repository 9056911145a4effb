#include "ai/VoiceFile.h"

#include "ai/voicefiles/HalfFloat.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace torvalune {

static_assert(std::endian::native == std::endian::little, "voice-file tensors are read as little-endian floats");

namespace {

constexpr char kMagic[8] = {'T', 'V', 'L', 'N', 'C', 'V', 'W', '1'};
constexpr std::uint64_t kPreambleBytes = 12; // magic and header length

struct TensorEntry
{
    std::string name;
    std::vector<std::int32_t> shape;
    std::uint64_t count = 1;
    bool half = false;
    std::uint64_t offset = 0;
};

// Parses one entry of "tensors". False when a shape number or the offset cannot describe a
// tensor: non-finite, below 0 after truncation, a dimension above int32, or an element count
// that does not fit 64 bits. An offset beyond the file is left for the bounds check (it reads as
// a truncated tensor).
bool parseEntry(const JsonValue& item, std::uint64_t fileSize, TensorEntry& entry)
{
    entry.name = item.string("name", "");
    bool zeroDimension = false;
    std::uint64_t product = 1;
    bool overflow = false;
    if (const JsonValue* shape = item.find("shape"); shape != nullptr)
    {
        for (const JsonValue& dimension : shape->items)
        {
            const double value = dimension.numberValue; // a non-number element counts as 0
            if (!std::isfinite(value))
                return false;
            const double truncated = std::trunc(value);
            if (truncated < 0.0 || truncated > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
                return false;
            const auto size = static_cast<std::int32_t>(truncated);
            entry.shape.push_back(size);
            if (size == 0)
                zeroDimension = true;
            else if (product > std::numeric_limits<std::uint64_t>::max() / static_cast<std::uint64_t>(size))
                overflow = true;
            else
                product *= static_cast<std::uint64_t>(size);
        }
    }
    // A zero dimension makes the tensor empty however large the others are.
    if (zeroDimension)
        entry.count = 0;
    else if (overflow || product > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    else
        entry.count = product;

    entry.half = item.string("dtype", "") == "f16";

    if (const JsonValue* offset = item.find("offset"); offset != nullptr && offset->type == JsonType::Number)
    {
        if (!std::isfinite(offset->numberValue))
            return false;
        const double truncated = std::trunc(offset->numberValue);
        if (truncated < 0.0)
            return false;
        entry.offset = truncated > static_cast<double>(fileSize) ? fileSize + 1 : static_cast<std::uint64_t>(truncated);
    }
    return true;
}

} // namespace

const VoiceTensor& VoiceFile::tensor(const std::string& name) const
{
    const auto it = tensors.find(name);
    if (it == tensors.end())
        throw std::runtime_error("missing weight " + name);
    return it->second;
}

bool VoiceFile::hasTensor(const std::string& name) const noexcept
{
    return tensors.find(name) != tensors.end();
}

bool readVoiceFile(VoiceFile& file, const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    const std::uint64_t fileSize = end > 0 ? static_cast<std::uint64_t>(end) : 0;

    char magic[8];
    if (!in.read(magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
    {
        error = path + " is not a TORVALUNE voice file";
        return false;
    }
    unsigned char lengthBytes[4];
    if (!in.read(reinterpret_cast<char*>(lengthBytes), sizeof lengthBytes))
    {
        error = path + ": truncated header";
        return false;
    }
    const std::uint64_t headerLength = static_cast<std::uint64_t>(lengthBytes[0])
                                       | (static_cast<std::uint64_t>(lengthBytes[1]) << 8)
                                       | (static_cast<std::uint64_t>(lengthBytes[2]) << 16)
                                       | (static_cast<std::uint64_t>(lengthBytes[3]) << 24);
    // Compared with the file before the buffer is made, so a forged length allocates nothing.
    if (headerLength > fileSize - kPreambleBytes)
    {
        error = path + ": truncated header";
        return false;
    }
    std::string header(static_cast<std::size_t>(headerLength), '\0');
    if (!in.read(header.data(), static_cast<std::streamsize>(headerLength)))
    {
        error = path + ": truncated header";
        return false;
    }

    JsonValue root;
    if (!parseJson(header, root, error))
        return false;
    const std::uint64_t dataStart = kPreambleBytes + headerLength;

    if (const JsonValue* meta = root.find("meta"); meta != nullptr)
        file.meta = *meta;

    const JsonValue* list = root.find("tensors");
    if (list == nullptr || list->type != JsonType::Array)
    {
        error = path + ": no tensor list";
        return false;
    }

    std::vector<std::uint16_t> halves;
    for (const JsonValue& item : list->items)
    {
        TensorEntry entry;
        if (!parseEntry(item, fileSize, entry))
        {
            error = path + ": bad tensor " + entry.name;
            return false;
        }
        const std::uint64_t elementBytes = entry.half ? 2 : 4;
        const std::uint64_t available = fileSize - dataStart;
        if (entry.offset > available || entry.count > (available - entry.offset) / elementBytes)
        {
            error = path + ": truncated tensor " + entry.name;
            return false;
        }

        VoiceTensor tensor;
        tensor.shape = std::move(entry.shape);
        tensor.data.resize(static_cast<std::size_t>(entry.count));
        in.clear();
        in.seekg(static_cast<std::streamoff>(dataStart + entry.offset), std::ios::beg);
        bool complete = static_cast<bool>(in);
        if (entry.half)
        {
            halves.resize(static_cast<std::size_t>(entry.count));
            complete = complete && in.read(reinterpret_cast<char*>(halves.data()),
                                           static_cast<std::streamsize>(entry.count * 2));
            if (complete)
                for (std::size_t i = 0; i < halves.size(); ++i)
                    tensor.data[i] = widenHalf(halves[i]);
        }
        else
        {
            complete = complete && in.read(reinterpret_cast<char*>(tensor.data.data()),
                                           static_cast<std::streamsize>(entry.count * 4));
        }
        if (!complete)
        {
            error = path + ": truncated tensor " + entry.name;
            return false;
        }
        file.tensors.insert_or_assign(std::move(entry.name), std::move(tensor));
    }
    return true;
}

} // namespace torvalune
