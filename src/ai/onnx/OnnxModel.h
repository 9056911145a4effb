#pragma once

#include "ai/AiModel.h"
#include "ai/onnx/AiDevices.h"
#include "ai/onnx/SessionBackend.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace torvalune::studio {

// An ONNX model file run on the first device that works, in the order of listAiDevices(). An
// adapter must also pass a test run before it is used; the CPU is taken as it is. A failing run
// on an adapter moves the model on to the next device and runs the same inputs there; the model
// never goes back to an earlier device.
class OnnxModel final : public AiModel
{
public:
    OnnxModel(std::string path, std::string identity, SessionBackend& backend);

    std::int64_t fixedDimension(const std::string& inputName, int axis) const override;
    bool run(const std::vector<AiInput>& inputs, const std::string& outputName, float* out, std::size_t capacity,
             std::size_t& written, std::string& error) override;
    const std::string& identity() const override { return identityText_; }

    // Opens the first device from the current one onward that works. False when none is left;
    // `error` then holds the last runtime message met, or "no device could run it".
    bool openNextWorkingDevice(std::string& error);

    // The name of the device in use, "" once every device is spent.
    std::string deviceInUse() const;

private:
    void readIoInfo();
    bool testRun(std::string& error);
    bool runOnDevice(const std::vector<AiInput>& inputs, const std::string& outputName, float* out,
                     std::size_t capacity, std::size_t& written, std::string& error);
    void logSkipped(const std::string& reason) const;

    const std::string path_;
    const std::string identityText_;
    SessionBackend& backend_;
    const std::vector<AiDevice> devices_;
    std::size_t deviceIndex_ = 0; // the device in use or the next to try; only grows
    mutable std::mutex mutex_;    // held for a whole run, fall-back included
    std::int64_t openStart_ = 0;  // steady-clock nanoseconds when the current attempt began
    std::unique_ptr<BackendSession> session_;

    // Read from the first session that opens, then fixed for the model's life.
    bool ioInfoRead_ = false;
    std::vector<std::string> inputNames_;
    std::vector<std::vector<std::int64_t>> inputShapes_;
    std::vector<bool> inputIsInt32_;
    std::string outputName_;
};

// The SHA-256 of the whole file, read in pieces of 1 MiB, as 32 lower-case hex digits of its
// first 16 bytes. A file that cannot be read gives the identity of empty input.
std::string modelFileIdentity(const std::string& path);

// Makes and opens the model at `path` with `backend`: the steps of loadAiModel after the file
// check and the runtime load. Null with name + " could not be loaded: " + the reason on failure.
std::unique_ptr<OnnxModel> openOnnxModel(const std::string& path, const std::string& name, SessionBackend& backend,
                                         std::string& error);

} // namespace torvalune::studio
