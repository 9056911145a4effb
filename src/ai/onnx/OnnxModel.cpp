/*
 * Loads an ONNX file and runs it on one device at a time, falling back down a fixed device list.
 * loadAiModel checks the file and binds the runtime, then openOnnxModel hashes the file, builds
 * the model and calls openNextWorkingDevice, which must succeed before run has a session to use.
 * Both run and the trial in testRun go through runOnDevice, which turns exceptions and non-finite
 * values into a false return. run holds the mutex while deviceIndex_ and session_ change;
 * openNextWorkingDevice takes no lock itself, so its caller must hold it or own the model alone.
 */
#include "ai/onnx/OnnxModel.h"

#include "ai/hash/Sha256.h"
#include "ai/onnx/OnnxRuntime.h"
#include "ai/onnx/OrtSessionBackend.h"
#include "ai/onnx/PolarGaussian.h"
#include "platform/Environment.h"
#include "platform/RegularFile.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>

namespace torvalune::studio {
namespace {

// The size of the trial's output buffer, 4 MiB of floats. A longer output is still computed in
// full, but only this many values are checked.
constexpr std::size_t testRunOutputFloats = 1'048'576;
constexpr std::size_t identityReadBytes = 1'048'576;
// The runtime's model format cannot describe more than this.
constexpr std::uint64_t kMaxModelBytes = std::uint64_t{2} << 30;

std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool profiling()
{
    return platform::environmentVariable("TORVALUNE_AI_PROFILE").has_value();
}

} // namespace

// The device list is taken once, so deviceIndex_ keeps its meaning for the model's life. No
// session is open yet.
OnnxModel::OnnxModel(std::string path, std::string identity, SessionBackend& backend)
    : path_(std::move(path)), identityText_(std::move(identity)), backend_(backend), devices_(listAiDevices())
{
}

// Gives 0 for a dynamic size, an unknown input or an axis out of range: with the shape {1, 80,
// -1}, axis 1 gives 80 and axes 2 and 3 give 0. It reads without the mutex because the shapes no
// longer change once a session has opened.
std::int64_t OnnxModel::fixedDimension(const std::string& inputName, int axis) const
{
    if (axis < 0)
        return 0;
    for (std::size_t i = 0; i < inputNames_.size(); ++i)
    {
        if (inputNames_[i] != inputName || inputShapes_[i].size() <= static_cast<std::size_t>(axis))
            continue;
        const std::int64_t size = inputShapes_[i][static_cast<std::size_t>(axis)];
        return size > 0 ? size : 0;
    }
    return 0;
}

bool OnnxModel::run(const std::vector<AiInput>& inputs, const std::string& outputName, float* out,
                    std::size_t capacity, std::size_t& written, std::string& error)
{
    const std::lock_guard lock(mutex_);
    written = 0;
    // session_ is null once every device has failed, so later calls go straight to the final
    // error.
    while (session_)
    {
        std::string attempt;
        if (runOnDevice(inputs, outputName, out, capacity, written, attempt))
            return true;
        if (devices_[deviceIndex_].isCpu())
        {
            // The model stays on the CPU; the next call tries it again.
            error = attempt;
            return false;
        }
        // Step past the failed adapter first, or the search would open it again. The CPU ends the
        // list, so an adapter always has a successor.
        ++deviceIndex_;
        std::string scratch;
        if (!openNextWorkingDevice(scratch))
            break;
    }
    error = "the AI singers could not run on any device";
    return false;
}

bool OnnxModel::openNextWorkingDevice(std::string& error)
{
    for (; deviceIndex_ < devices_.size(); ++deviceIndex_)
    {
        const AiDevice& device = devices_[deviceIndex_];
        openStart_ = steadyNanoseconds();
        try
        {
            session_ = backend_.createSession(path_, device);
        }
        catch (const std::exception& e)
        {
            error = e.what();
            logSkipped(error);
            // The throw skipped the assignment, so session_ may still hold the session of the
            // device that run() just left.
            session_.reset();
            continue;
        }
        try
        {
            if (!ioInfoRead_)
                readIoInfo();
            std::string testError;
            if (device.isCpu() || testRun(testError))
            {
                if (profiling())
                    std::fprintf(stderr, "AI model %s on %s (ready in %.1f s)\n", path_.c_str(), device.name.c_str(),
                                 static_cast<double>(steadyNanoseconds() - openStart_) * 1e-9);
                return true;
            }
            // A device that accepts the model but cannot run it is passed over without an error.
            if (profiling())
                std::fprintf(stderr, "AI model: %s skipped (%s)\n", device.name.c_str(), testError.c_str());
        }
        catch (const std::exception& e)
        {
            error = e.what();
            logSkipped(error);
        }
        session_.reset();
    }
    if (error.empty())
        error = "no device could run it";
    return false;
}

std::string OnnxModel::deviceInUse() const
{
    const std::lock_guard lock(mutex_);
    return session_ ? devices_[deviceIndex_].name : std::string();
}

// ioInfoRead_ is set last: if the read throws, the next device's session is asked instead.
void OnnxModel::readIoInfo()
{
    ModelIoInfo info = session_->readIoInfo();
    inputNames_ = std::move(info.inputNames);
    inputShapes_ = std::move(info.inputShapes);
    inputIsInt32_ = std::move(info.inputIsInt32);
    outputName_ = std::move(info.outputName);
    ioInfoRead_ = true;
}

// Runs made-up inputs once on the new session. It calls runOnDevice, not run(), which would lock
// the mutex a second time during a fall-back and start a search of its own. The fixed seed gives
// each device the same noise.
bool OnnxModel::testRun(std::string& error)
{
    GaussianGenerator<TestRunGaussian> gaussian(1);
    // All are sized up front, so the data pointers stored in inputs stay valid while the loop
    // fills the rest.
    std::vector<std::vector<std::int64_t>> shapes(inputNames_.size());
    std::vector<std::vector<float>> floats(inputNames_.size());
    std::vector<std::vector<std::int32_t>> integers(inputNames_.size());
    std::vector<AiInput> inputs(inputNames_.size());
    for (std::size_t i = 0; i < inputNames_.size(); ++i)
    {
        // The shape {-1, 80, 0} becomes {1, 80, 1}, so count ends at 80.
        std::size_t count = 1;
        for (const std::int64_t size : inputShapes_[i])
        {
            // Dynamic, empty and single sizes all become 1.
            const std::int64_t used = size < 2 ? 1 : size;
            shapes[i].push_back(used);
            count *= static_cast<std::size_t>(used);
        }
        AiInput& input = inputs[i];
        input.name = inputNames_[i];
        input.shape = shapes[i];
        input.isInt32 = inputIsInt32_[i];
        if (input.isInt32)
        {
            integers[i].assign(count, 1);
            input.data = integers[i].data();
        }
        else
        {
            floats[i].resize(count);
            for (float& value : floats[i])
                value = gaussian(0.0f, 0.1f);
            input.data = floats[i].data();
        }
    }
    std::vector<float> output(testRunOutputFloats, 0.0f);
    std::size_t written = 0;
    return runOnDevice(inputs, outputName_, output.data(), output.size(), written, error);
}

// On failure out is untouched and written is 0, so run() can repeat the same call on the next
// device.
bool OnnxModel::runOnDevice(const std::vector<AiInput>& inputs, const std::string& outputName, float* out,
                            std::size_t capacity, std::size_t& written, std::string& error)
{
    written = 0;
    try
    {
        const BackendOutput output = session_->run(inputs, outputName);
        if (!output.isFloat)
        {
            error = "unexpected output type";
            return false;
        }
        // An output of 5000 values with a capacity of 4096 hands out 4096. A null out gives n = 0:
        // the model still runs and the call succeeds with nothing written.
        const std::size_t n = out != nullptr ? std::min(output.count, capacity) : 0;
        // Only the values handed out are checked: a tail beyond the capacity does not matter.
        if (!std::all_of(output.values, output.values + n, [](float v) { return std::isfinite(v); }))
        {
            error = "the model sang a non-finite value on " + devices_[deviceIndex_].name;
            return false;
        }
        std::copy_n(output.values, n, out);
        written = n;
        return true;
    }
    catch (const std::exception& e)
    {
        error = e.what();
        return false;
    }
}

void OnnxModel::logSkipped(const std::string& reason) const
{
    if (profiling())
        std::fprintf(stderr, "AI model: %s skipped (%s)\n", devices_[deviceIndex_].name.c_str(), reason.c_str());
}

std::string modelFileIdentity(const std::string& path)
{
    Sha256 hash;
    const platform::FileHandle in = platform::openRegularFile(path);
    // One reused buffer keeps the memory needed at 1 MiB even for a 2 GiB model.
    std::vector<char> piece(identityReadBytes);
    while (in != nullptr)
    {
        const std::size_t got = std::fread(piece.data(), 1, piece.size(), in.get());
        if (got == 0)
            break;
        hash.update(piece.data(), got);
    }
    return hash.hex(16);
}

std::unique_ptr<OnnxModel> openOnnxModel(const std::string& path, const std::string& name, SessionBackend& backend,
                                         std::string& error)
{
    // The identity is "onnx " and 32 hex digits, so it follows the file's content, not its path.
    auto model = std::make_unique<OnnxModel>(path, "onnx " + modelFileIdentity(path), backend);
    std::string reason;
    // No other thread can hold the model yet, so the search needs no lock.
    if (!model->openNextWorkingDevice(reason))
    {
        error = name + " could not be loaded: " + reason;
        return nullptr;
    }
    return model;
}

std::unique_ptr<AiModel> loadAiModel(const std::string& folder, const std::string& name, std::string& error)
{
    try
    {
        const std::string path = folder + "/" + name + ".onnx";
        std::uint64_t size = 0;
        platform::OpenFailure failure = platform::OpenFailure::none;
        // The runtime opens the path itself and reads a device or pipe for ever; only a regular
        // file of a size a model can have reaches it.
        if (platform::openRegularFile(path, &size, &failure) == nullptr)
        {
            error = path + (failure == platform::OpenFailure::notRegular ? " is not a regular file" : " is missing");
            return nullptr;
        }
        // Exactly 2 GiB, 2,147,483,648 bytes, still passes.
        if (size > kMaxModelBytes)
        {
            error = path + " is larger than 2 GiB, more than a model file holds";
            return nullptr;
        }
        // The load and its test come before ortSessionBackend(), which dereferences the API table;
        // that is null unless the runtime loaded.
        loadOnnxRuntime();
        if (!ortLoaded())
        {
            error = ortLoadError();
            return nullptr;
        }
        return openOnnxModel(path, name, ortSessionBackend(), error);
    }
    catch (const std::bad_alloc&)
    {
        // Covers memory running out outside the device search; while a session is being made,
        // openNextWorkingDevice takes it as that device's failure.
        error = "not enough memory to load " + name;
        return nullptr;
    }
}

} // namespace torvalune::studio
