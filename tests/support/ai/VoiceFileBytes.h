#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace torvalune::test {

// Voice-file bytes for tests: the magic, the header length, the header text, then `data`.
inline std::string rawVoiceFile(const std::string& header, const std::string& data = "")
{
    std::string bytes = "TVLNCVW1";
    const auto length = static_cast<std::uint32_t>(header.size());
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xFFu));
    return bytes + header + data;
}

// One 32-bit float tensor of a test file.
struct TestTensor
{
    std::string name;
    std::vector<std::int32_t> shape;
    std::vector<float> values;
};

inline std::string shapeJson(const std::vector<std::int32_t>& shape)
{
    std::string text = "[";
    for (std::size_t i = 0; i < shape.size(); ++i)
        text += (i > 0 ? "," : "") + std::to_string(shape[i]);
    return text + "]";
}

// A well-formed file holding `tensors` one after the other as 32-bit floats, with `metaJson` (a
// JSON value) as "meta" when it is not empty.
inline std::string voiceFileBytes(const std::vector<TestTensor>& tensors, const std::string& metaJson = "")
{
    std::string header = "{";
    if (!metaJson.empty())
        header += "\"meta\":" + metaJson + ",";
    header += "\"tensors\":[";
    std::string data;
    for (std::size_t i = 0; i < tensors.size(); ++i)
    {
        const TestTensor& t = tensors[i];
        header += (i > 0 ? "," : "") + std::string("{\"name\":\"") + t.name + "\",\"shape\":" + shapeJson(t.shape)
                  + ",\"dtype\":\"f32\",\"offset\":" + std::to_string(data.size()) + "}";
        std::string bytes(t.values.size() * sizeof(float), '\0');
        if (!bytes.empty())
            std::memcpy(bytes.data(), t.values.data(), bytes.size());
        data += bytes;
    }
    header += "]}";
    return rawVoiceFile(header, data);
}

} // namespace torvalune::test
