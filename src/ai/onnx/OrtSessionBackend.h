#pragma once

#include "ai/onnx/SessionBackend.h"

#include <onnxruntime_c_api.h>

namespace torvalune::studio {

// Sessions through the ONNX Runtime C API table. Every status is tested and released; a failing
// one becomes an AiRuntimeError with the runtime's message. The environment, once made, lives
// until the process ends.
class OrtSessionBackend final : public SessionBackend
{
public:
    explicit OrtSessionBackend(const OrtApi& api) : api_(api) {}

    std::unique_ptr<BackendSession> createSession(const std::string& path, const AiDevice& device) override;

private:
    void createEnvironment() override;

    const OrtApi& api_;
    OrtEnv* environment_ = nullptr;
};

// The session for `device`: the CPU provider, or for an adapter the graphics provider with that
// adapter as its device. Where the runtime has no graphics provider, an adapter fails here with
// the runtime's own message and the model moves on to the next device.
std::unique_ptr<BackendSession> createOrtSession(const OrtApi& api, OrtEnv& environment, const std::string& path,
                                                 const AiDevice& device);

// The process's backend over the loaded runtime. Only after ortLoaded() is true.
SessionBackend& ortSessionBackend();

} // namespace torvalune::studio
