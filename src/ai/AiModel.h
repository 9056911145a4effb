#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvalune::studio {

// One named model input over the caller's elements. The model reads them in place during run and
// neither keeps nor copies them.
struct AiInput
{
    std::string name;
    const void* data = nullptr;      // 32-bit floats, or 32-bit signed integers when isInt32
    std::vector<std::int64_t> shape; // outermost first; the element count is their product
    bool isInt32 = false;
};

// A neural model of the studio: the fixed size of an input, one run into a float output, and the
// model's identity.
class AiModel
{
public:
    virtual ~AiModel() = default;

    // The input's declared size on `axis`; 0 when that size is dynamic or the input or the axis
    // does not exist. Takes no lock: the tables it reads are fixed once the model is loaded.
    virtual std::int64_t fixedDimension(const std::string& inputName, int axis) const = 0;

    // One inference. Writes at most `capacity` floats of the output `outputName` to `out` and
    // their number to `written`; a shorter output leaves the rest of `out` as it was, so callers
    // that need the whole buffer check `written`. On failure returns false with `error` set and
    // `written` 0. Runs one at a time per model; callers on other threads wait.
    virtual bool run(const std::vector<AiInput>& inputs, const std::string& outputName, float* out,
                     std::size_t capacity, std::size_t& written, std::string& error) = 0;

    // "onnx " followed by 32 lower-case hex digits of the model file's SHA-256. Takes no lock.
    virtual const std::string& identity() const = 0;
};

// Loads the model folder + "/" + name + ".onnx" onto the best device that works: a graphics
// adapter that passes a test run, else the CPU. A missing file is reported as such before
// ONNX Runtime is looked for. Null with `error` set on failure; throws nothing.
std::unique_ptr<AiModel> loadAiModel(const std::string& folder, const std::string& name, std::string& error);

} // namespace torvalune::studio
