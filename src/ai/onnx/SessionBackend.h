#pragma once

#include "ai/AiModel.h"
#include "ai/onnx/AiDevices.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvalune::studio {

// A failure reported by the runtime; its text is the runtime's own message.
class AiRuntimeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A model's inputs in model order (declared sizes, -1 for a dynamic one) and its first output.
struct ModelIoInfo
{
    std::vector<std::string> inputNames;
    std::vector<std::vector<std::int64_t>> inputShapes;
    std::vector<bool> inputIsInt32;
    std::string outputName;
};

// One output of a run, held by `owner` until this goes.
struct BackendOutput
{
    bool isFloat = false;
    const float* values = nullptr; // `count` floats when isFloat
    std::size_t count = 0;
    std::shared_ptr<void> owner;
};

// A model opened on one device. Both calls throw AiRuntimeError (or std::bad_alloc) on failure.
class BackendSession
{
public:
    virtual ~BackendSession() = default;
    virtual ModelIoInfo readIoInfo() = 0;
    // Binds the inputs over the caller's buffers without copying and runs the model for one
    // output.
    virtual BackendOutput run(const std::vector<AiInput>& inputs, const std::string& outputName) = 0;
};

// Makes sessions for a model's devices. One backend serves every model of the process and keeps
// one environment for all their sessions.
class SessionBackend
{
public:
    virtual ~SessionBackend() = default;

    // Throws AiRuntimeError (or std::bad_alloc) when the device cannot take the model.
    virtual std::unique_ptr<BackendSession> createSession(const std::string& path, const AiDevice& device) = 0;

protected:
    // Makes the environment on first use. Concurrent callers wait; a creation that throws is
    // tried again by the next caller.
    void ensureEnvironment() { std::call_once(environmentOnce_, [this] { createEnvironment(); }); }

private:
    virtual void createEnvironment() = 0;

    std::once_flag environmentOnce_;
};

} // namespace torvalune::studio
