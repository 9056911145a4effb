/*
 * Generates a complete random weight file from one ordered list of tensor descriptions. The writer
 * walks that list twice: first to build the JSON header with running offsets, then to emit the
 * half-precision values, so both passes must see the same tensors in the same order. One generator
 * state runs through the whole data pass, so inserting or reordering a tensor changes the values
 * of those after it. The path lookup at the end writes the file on demand and remembers the result
 * for the process.
 */
#include "support/ai/SyntheticContent.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace torvalune::test {

namespace {

struct Spec
{
    std::string name;
    std::vector<std::int32_t> shape;
    enum Kind
    {
        Weight,
        Bias,
        Gain,
    } kind;
    // Read for Weight entries only; the Bias and Gain spreads are fixed.
    std::int64_t fanIn = 1;
};

std::vector<Spec> contentTensors()
{
    std::vector<Spec> specs;
    for (int n = 0; n < 7; ++n)
    {
        const std::string layer = "feature_extractor.conv_layers." + std::to_string(n);
        const std::int32_t inputs = n == 0 ? 1 : 512;
        const std::int32_t taps = kSyntheticExtractorTaps[n];
        // Fan-in is the number of values feeding one output: 1 x 10 = 10 for layer 0, 512 x 3 =
        // 1536 for layer 1.
        specs.push_back({layer + ".conv.weight", {512, inputs, taps}, Spec::Weight, std::int64_t{inputs} * taps});
        if (n == 0)
        {
            specs.push_back({layer + ".layer_norm.weight", {512}, Spec::Gain});
            specs.push_back({layer + ".layer_norm.bias", {512}, Spec::Bias});
        }
    }
    const auto norm = [&](const std::string& prefix, std::int32_t width) {
        specs.push_back({prefix + ".weight", {width}, Spec::Gain});
        specs.push_back({prefix + ".bias", {width}, Spec::Bias});
    };
    const auto dense = [&](const std::string& prefix, std::int32_t outputs, std::int32_t inputs) {
        specs.push_back({prefix + ".weight", {outputs, inputs}, Spec::Weight, inputs});
        specs.push_back({prefix + ".bias", {outputs}, Spec::Bias});
    };
    norm("feature_projection.layer_norm", 512);
    dense("feature_projection.projection", 768, 512);
    specs.push_back({"encoder.pos_conv_embed.conv.weight", {768, 48, kSyntheticPositionalTaps}, Spec::Weight,
                     std::int64_t{48} * kSyntheticPositionalTaps});
    specs.push_back({"encoder.pos_conv_embed.conv.bias", {768}, Spec::Bias});
    norm("encoder.layer_norm", 768);
    for (int l = 0; l < 12; ++l)
    {
        const std::string prefix = "encoder.layers." + std::to_string(l);
        for (const char* projection : {".attention.q_proj", ".attention.k_proj", ".attention.v_proj", ".attention.out_proj"})
            dense(prefix + projection, 768, 768);
        norm(prefix + ".layer_norm", 768);
        dense(prefix + ".feed_forward.intermediate_dense", 3072, 768);
        dense(prefix + ".feed_forward.output_dense", 768, 3072);
        norm(prefix + ".final_layer_norm", 768);
    }
    return specs;
}

// The nearest binary16 value (ties to even) of a float within the half range.
std::uint16_t narrowToHalf(float value)
{
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const float magnitude = std::fabs(value);
    if (magnitude < 0x1p-14f)
    {
        // Subnormal: a multiple of 2^-24, rounded to nearest even by the float conversion.
        const auto units = static_cast<std::uint32_t>(std::nearbyint(magnitude * 0x1p24f));
        // Rounding up to 1024 units gives 0x0400, which is the smallest normal half, so the carry
        // needs no special case.
        return static_cast<std::uint16_t>(sign | units);
    }
    const std::uint32_t m = std::bit_cast<std::uint32_t>(magnitude);
    // Rebiases the exponent from 127 to 15, hence 112, and keeps the top 10 mantissa bits. For
    // 1.0f the exponent field 127 becomes 15, giving 0x3C00.
    std::uint32_t half = ((m >> 23) - 112u) << 10 | ((m >> 13) & 0x3FFu);
    const std::uint32_t rest = m & 0x1FFFu;
    // The 13 dropped bits decide the rounding, with 0x1000 exactly halfway. A carry out of the
    // mantissa correctly raises the exponent: 0x3FFF becomes 0x4000, which is 2.0.
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0))
        ++half;
    // Caps the result at 0x7BFF (65504), the largest finite half, so rounding up never produces
    // infinity.
    return static_cast<std::uint16_t>(sign | std::min<std::uint32_t>(half, 0x7BFFu));
}

// Advances `state` by a fixed odd step, wrapping modulo 2^64, and returns a scrambled copy; the
// sequence depends only on the starting seed.
std::uint64_t splitMix(std::uint64_t& state)
{
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

bool writeSyntheticContentFile(const std::string& path, std::uint64_t seed, std::string& error)
{
    const std::vector<Spec> specs = contentTensors();
    std::string header = "{\"meta\":{\"synthetic\":true,\"seed\":" + std::to_string(seed) + "},\"tensors\":[";
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < specs.size(); ++i)
    {
        std::string shape;
        std::uint64_t count = 1;
        for (std::int32_t size : specs[i].shape)
        {
            shape += (shape.empty() ? "" : ",") + std::to_string(size);
            count *= static_cast<std::uint64_t>(size);
        }
        header += (i > 0 ? "," : "") + std::string("{\"name\":\"") + specs[i].name + "\",\"shape\":[" + shape
                  + "],\"dtype\":\"f16\",\"offset\":" + std::to_string(offset) + "}";
        // Offsets count bytes from the start of the data, not of the file, at two bytes a value.
        // The first tensor has 512 x 1 x 10 = 5120 values, so the second starts at 10240.
        offset += count * 2;
    }
    header += "]}";

    // The process id keeps concurrent writers off each other's partial file, and staying in the
    // target's folder lets the rename work without crossing file systems.
    const std::string temporary = path + ".part-" + std::to_string(::getpid());
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write("TVLNCVW1", 8);
        const auto length = static_cast<std::uint32_t>(header.size());
        // The header length goes out low byte first, whatever the host's byte order.
        const char lengthBytes[4] = {static_cast<char>(length & 0xFF), static_cast<char>((length >> 8) & 0xFF),
                                     static_cast<char>((length >> 16) & 0xFF), static_cast<char>(length >> 24)};
        out.write(lengthBytes, 4);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        std::vector<std::uint16_t> halves;
        std::uint64_t state = seed;
        for (const Spec& spec : specs)
        {
            std::size_t count = 1;
            for (std::int32_t size : spec.shape)
                count *= static_cast<std::size_t>(size);
            halves.resize(count);
            // A 768-input weight gets a spread of about 0.036.
            const float scale = spec.kind == Spec::Weight ? 1.0f / std::sqrt(static_cast<float>(spec.fanIn))
                                : spec.kind == Spec::Bias ? 0.02f
                                                          : 0.1f;
            for (std::size_t i = 0; i < count; ++i)
            {
                // Uniform in [-1, 1) from the top 24 bits.
                const float unit = static_cast<float>(splitMix(state) >> 40) * 0x1p-23f - 1.0f;
                // Gains are centred on 1 and so fall between about 0.9 and 1.1; weights and biases
                // are centred on 0.
                halves[i] = narrowToHalf((spec.kind == Spec::Gain ? 1.0f : 0.0f) + scale * unit);
            }
            out.write(reinterpret_cast<const char*>(halves.data()), static_cast<std::streamsize>(count * 2));
        }
        if (!out)
        {
            error = "cannot write " + temporary;
            std::remove(temporary.c_str());
            return false;
        }
    }
    std::error_code ec;
    // The stream's scope has ended by now, so the file is closed before it takes its final name.
    std::filesystem::rename(temporary, path, ec);
    if (ec)
    {
        error = "cannot rename " + temporary + ": " + ec.message();
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

const std::string& syntheticContentPath()
{
    // Initialised once, even with several threads calling; if the lambda throws, the next call
    // tries again. An existing file is accepted by presence alone, so delete it after changing the
    // seed or the tensor list.
    static const std::string path = [] {
        const std::string file = TORVALUNE_SYNTHETIC_CONTENT_PATH;
        std::string error;
        if (!std::filesystem::exists(file) && !writeSyntheticContentFile(file, kSyntheticContentSeed, error))
            throw std::runtime_error(error);
        return file;
    }();
    return path;
}

} // namespace torvalune::test
