#include "ai/VoiceFile.h"

#include "ai/voicefiles/HalfFloat.h"
#include "platform/RegularFile.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace torvalune {

static_assert(std::endian::native == std::endian::little, "voice-file tensors are read as little-endian floats");

namespace {

constexpr char kMagic[8] = {'T', 'V', 'L', 'N', 'C', 'V', 'W', '1'};
constexpr std::uint64_t kPreambleBytes = 12; // magic and header length

// The tensors' summed bytes may be at most this many times the data area: sharing is allowed,
// but a small file must not expand into an unbounded number of copies of itself.
constexpr std::uint64_t kMaxDataReuse = 4;

bool readExactly(std::FILE* in, void* to, std::size_t bytes) noexcept
{
    return bytes == 0 || std::fread(to, 1, bytes, in) == bytes;
}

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
try
{
    std::uint64_t fileSize = 0;
    platform::OpenFailure failure = platform::OpenFailure::none;
    const platform::FileHandle handle = platform::openRegularFile(path, &fileSize, &failure);
    if (handle == nullptr)
    {
        error = failure == platform::OpenFailure::notRegular ? path + " is not a regular file" : "cannot open " + path;
        return false;
    }
    std::FILE* in = handle.get();

    char magic[8];
    if (!readExactly(in, magic, sizeof magic) || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
    {
        error = path + " is not a TORVALUNE voice file";
        return false;
    }
    unsigned char lengthBytes[4];
    if (!readExactly(in, lengthBytes, sizeof lengthBytes))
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
    if (!readExactly(in, header.data(), header.size()))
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
    const std::uint64_t available = fileSize - dataStart;
    std::uint64_t claimedBytes = 0;
    for (const JsonValue& item : list->items)
    {
        TensorEntry entry;
        if (!parseEntry(item, fileSize, entry))
        {
            error = path + ": bad tensor " + entry.name;
            return false;
        }
        const std::uint64_t elementBytes = entry.half ? 2 : 4;
        if (entry.offset > available || entry.count > (available - entry.offset) / elementBytes)
        {
            error = path + ": truncated tensor " + entry.name;
            return false;
        }
        // Tensors may share bytes of the data area, but only so far: each is at most the area, so
        // the sum cannot overflow before it passes the bound.
        claimedBytes += entry.count * elementBytes;
        if (claimedBytes > kMaxDataReuse * available)
        {
            error = path + ": its tensors claim more than " + std::to_string(kMaxDataReuse)
                    + " times the data the file holds (a damaged voice file)";
            return false;
        }

        VoiceTensor tensor;
        tensor.shape = std::move(entry.shape);
        tensor.data.resize(static_cast<std::size_t>(entry.count));
        bool complete = ::fseeko(in, static_cast<off_t>(dataStart + entry.offset), SEEK_SET) == 0;
        if (entry.half)
        {
            halves.resize(static_cast<std::size_t>(entry.count));
            complete = complete && readExactly(in, halves.data(), halves.size() * 2);
            if (complete)
                for (std::size_t i = 0; i < halves.size(); ++i)
                    tensor.data[i] = widenHalf(halves[i]);
        }
        else
        {
            complete = complete && readExactly(in, tensor.data.data(), tensor.data.size() * 4);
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
catch (const std::bad_alloc&)
{
    error = "not enough memory to read " + path;
    return false;
}

} // namespace torvalune
