/*
 * Drives ONNX Runtime through its C API behind the SessionBackend and BackendSession interfaces.
 * createSession makes sure the environment exists, then createOrtSession sets the options, adds
 * the graphics provider when the device is an adapter, and opens the file. The resulting session
 * reports the model's inputs and first output through readIoInfo and evaluates it through run. API
 * failures become exceptions in check, and the objects made for a session or a run go into owners,
 * so a throw at a later step releases what came before.
 */
#include "ai/onnx/OrtSessionBackend.h"

#include "ai/onnx/OnnxRuntime.h"
#include "platform/Environment.h"

#include <algorithm>
#include <thread>

namespace torvalune::studio {
namespace {

// The graphics provider's API table; only its first entry is used.
struct DmlProviderApi
{
    OrtStatus*(ORT_API_CALL* SessionOptionsAppendExecutionProvider_DML)(OrtSessionOptions* options, int deviceId);
};

// Takes ownership of status; null means success. The text is copied before the release because the
// message belongs to the status and dies with it.
void check(const OrtApi& api, OrtStatus* status)
{
    if (status == nullptr)
        return;
    const char* message = api.GetErrorMessage(status);
    std::string text = message != nullptr ? message : "";
    api.ReleaseStatus(status);
    throw AiRuntimeError(text);
}

// A deleter that carries the API table, since the release function is an entry in that table,
// picked by the member pointer Release. The table must outlive the object.
template <typename T, void (*OrtApi::*Release)(T*)>
struct Releaser
{
    const OrtApi* api;
    void operator()(T* p) const noexcept
    {
        if (p != nullptr)
            (api->*Release)(p);
    }
};

template <typename T, void (*OrtApi::*Release)(T*)>
using OrtOwned = std::unique_ptr<T, Releaser<T, Release>>;

using SessionOptions = OrtOwned<OrtSessionOptions, &OrtApi::ReleaseSessionOptions>;
using Session = OrtOwned<OrtSession, &OrtApi::ReleaseSession>;
using TypeInfo = OrtOwned<OrtTypeInfo, &OrtApi::ReleaseTypeInfo>;
using TensorInfo = OrtOwned<OrtTensorTypeAndShapeInfo, &OrtApi::ReleaseTensorTypeAndShapeInfo>;
using MemoryInfo = OrtOwned<OrtMemoryInfo, &OrtApi::ReleaseMemoryInfo>;
using Value = OrtOwned<OrtValue, &OrtApi::ReleaseValue>;

// A text the runtime allocated, copied out and freed with its allocator.
std::string takeAllocatedText(const OrtApi& api, OrtAllocator* allocator, char* text)
{
    std::string copy = text != nullptr ? text : "";
    // The copy has to be made first: text is invalid after this call.
    check(api, api.AllocatorFree(allocator, text));
    return copy;
}

// {2, 3, 4} gives 24, an empty shape gives 1 and {-1, 80} gives -80.
std::int64_t elementCount(const std::vector<std::int64_t>& shape)
{
    std::int64_t count = 1;
    for (const std::int64_t size : shape)
        count *= size;
    return count;
}

// The session is owned; the API table is only referenced and must outlive this object.
class OrtBackendSession final : public BackendSession
{
public:
    OrtBackendSession(const OrtApi& api, Session session) : api_(api), session_(std::move(session)) {}

    ModelIoInfo readIoInfo() override
    {
        ModelIoInfo info;
        OrtAllocator* allocator = nullptr;
        check(api_, api_.GetAllocatorWithDefaultOptions(&allocator));
        std::size_t inputCount = 0;
        check(api_, api_.SessionGetInputCount(session_.get(), &inputCount));
        for (std::size_t i = 0; i < inputCount; ++i)
        {
            OrtTypeInfo* rawType = nullptr;
            check(api_, api_.SessionGetInputTypeInfo(session_.get(), i, &rawType));
            const TypeInfo type(rawType, {&api_});
            // Borrowed from type, so it is not released on its own and is valid only while type
            // lives.
            const OrtTensorTypeAndShapeInfo* tensor = nullptr;
            check(api_, api_.CastTypeInfoToTensorInfo(type.get(), &tensor));
            char* rawName = nullptr;
            check(api_, api_.SessionGetInputName(session_.get(), i, allocator, &rawName));
            // The name is fetched before the null test so that the error can carry it.
            std::string name = takeAllocatedText(api_, allocator, rawName);
            if (tensor == nullptr)
                throw AiRuntimeError("input " + name + " is not a tensor");
            std::size_t rank = 0;
            check(api_, api_.GetDimensionsCount(tensor, &rank));
            std::vector<std::int64_t> shape(rank);
            // A dynamic dimension arrives as -1; testRun then uses 1 for it and fixedDimension
            // reports 0.
            check(api_, api_.GetDimensions(tensor, shape.data(), rank));
            ONNXTensorElementDataType elementType = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
            check(api_, api_.GetTensorElementType(tensor, &elementType));
            info.inputNames.push_back(std::move(name));
            info.inputShapes.push_back(std::move(shape));
            info.inputIsInt32.push_back(elementType == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32);
        }
        char* rawOutput = nullptr;
        // Only output 0 is named; it is the one the test run asks for.
        check(api_, api_.SessionGetOutputName(session_.get(), 0, allocator, &rawOutput));
        info.outputName = takeAllocatedText(api_, allocator, rawOutput);
        return info;
    }

    BackendOutput run(const std::vector<AiInput>& inputs, const std::string& outputName) override
    {
        OrtMemoryInfo* rawMemory = nullptr;
        // Describes the callers' buffers as CPU memory. The tensors below wrap those buffers
        // without a copy, so the input data must stay alive until Run returns.
        check(api_, api_.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &rawMemory));
        const MemoryInfo memory(rawMemory, {&api_});

        std::vector<Value> tensors;
        std::vector<const OrtValue*> values;
        std::vector<const char*> names;
        // With the room reserved, emplace_back cannot fail to allocate between the creation of a
        // tensor and its owner taking it.
        tensors.reserve(inputs.size());
        for (const AiInput& input : inputs)
        {
            // A negative size is the caller's mistake; a zero byte count lets the runtime say so.
            const std::int64_t count = std::max<std::int64_t>(0, elementCount(input.shape));
            OrtValue* raw = nullptr;
            // Both element types take 4 bytes: the shape {1, 80, 100} gives 8000 elements and
            // 32000 bytes. The const_cast is needed because the API takes a plain void pointer.
            check(api_, api_.CreateTensorWithDataAsOrtValue(
                            memory.get(), const_cast<void*>(input.data), static_cast<std::size_t>(count) * 4,
                            input.shape.data(), input.shape.size(),
                            input.isInt32 ? ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                            &raw));
            tensors.emplace_back(raw, Releaser<OrtValue, &OrtApi::ReleaseValue>{&api_});
            values.push_back(raw);
            names.push_back(input.name.c_str());
        }

        const char* requested = outputName.c_str();
        OrtValue* rawOutput = nullptr;
        // A null rawOutput on entry makes the runtime allocate the output itself.
        check(api_, api_.Run(session_.get(), nullptr, names.data(), values.data(), values.size(), &requested, 1,
                             &rawOutput));
        // The deleter captures the table's pointer and not this, so the output can be released
        // after the session object is gone.
        const OrtApi* api = &api_;
        std::shared_ptr<OrtValue> output(rawOutput, [api](OrtValue* v) {
            if (v != nullptr)
                api->ReleaseValue(v);
        });

        OrtTensorTypeAndShapeInfo* rawInfo = nullptr;
        check(api_, api_.GetTensorTypeAndShape(output.get(), &rawInfo));
        const TensorInfo info(rawInfo, {&api_});
        ONNXTensorElementDataType elementType = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        check(api_, api_.GetTensorElementType(info.get(), &elementType));
        BackendOutput result;
        // Values of another type are not handed over; runOnDevice tests isFloat before it touches
        // them.
        if (elementType != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            return result;
        std::size_t count = 0;
        check(api_, api_.GetTensorShapeElementCount(info.get(), &count));
        void* data = nullptr;
        // data points into the output tensor, so the result carries the tensor as its owner;
        // without that, values would dangle on return.
        check(api_, api_.GetTensorMutableData(output.get(), &data));
        result.isFloat = true;
        result.values = static_cast<const float*>(data);
        result.count = count;
        result.owner = std::move(output);
        return result;
    }

private:
    const OrtApi& api_;
    Session session_;
};

} // namespace

// The options take effect when the session is created, so every setting has to come before
// CreateSession. openNextWorkingDevice takes a throw from here as this device's failure and goes
// on to the next.
std::unique_ptr<BackendSession> createOrtSession(const OrtApi& api, OrtEnv& environment, const std::string& path,
                                                 const AiDevice& device)
{
    OrtSessionOptions* rawOptions = nullptr;
    check(api, api.CreateSessionOptions(&rawOptions));
    // Released on every path, success or failure.
    const SessionOptions options(rawOptions, {&api});
    check(api, api.SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL));
    // Half the logical processors but at least one: 16 gives 8, while 1, or the 0 returned when
    // the count is unknown, gives 1.
    const int threads = std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2));
    check(api, api.SetIntraOpNumThreads(options.get(), threads));

    if (!device.isCpu())
    {
        const void* providerApi = nullptr;
        // A runtime built without this provider returns an error status, so check throws and the
        // adapter is passed over.
        check(api, api.GetExecutionProviderApi("DML", ortApiVersion, &providerApi));
        // The DirectML provider supports neither memory patterns nor parallel execution, so both
        // are turned off before it is added.
        check(api, api.DisableMemPattern(options.get()));
        check(api, api.SetSessionExecutionMode(options.get(), ORT_SEQUENTIAL));
        if (platform::environmentVariable("TORVALUNE_DML_NO_FUSION"))
            check(api, api.AddSessionConfigEntry(options.get(), "ep.dml.disable_graph_fusion", "1"));
        const auto* dml = static_cast<const DmlProviderApi*>(providerApi);
        if (dml == nullptr || dml->SessionOptionsAppendExecutionProvider_DML == nullptr)
            throw AiRuntimeError("the graphics provider offers no way to add it");
        // The provider needs the adapter's enumeration index; a position in the sorted device list
        // could pick another adapter.
        check(api, dml->SessionOptionsAppendExecutionProvider_DML(options.get(), device.adapterIndex));
    }

    OrtSession* rawSession = nullptr;
    check(api, api.CreateSession(&environment, path.c_str(), options.get(), &rawSession));
    return std::make_unique<OrtBackendSession>(api, Session(rawSession, {&api}));
}

std::unique_ptr<BackendSession> OrtSessionBackend::createSession(const std::string& path, const AiDevice& device)
{
    // Has to come first, because environment_ is dereferenced in the next statement.
    ensureEnvironment();
    return createOrtSession(api_, *environment_, path, device);
}

void OrtSessionBackend::createEnvironment()
{
    OrtEnv* environment = nullptr;
    check(api_, api_.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "Vornhale Halvestra", &environment));
    // The environment is still a bare pointer here, so it is released by hand before check throws.
    // environment_ is set only once both steps have succeeded.
    if (OrtStatus* status = api_.SetLanguageProjection(environment, ORT_PROJECTION_CPLUSPLUS))
    {
        api_.ReleaseEnv(environment);
        check(api_, status);
    }
    environment_ = environment;
}

SessionBackend& ortSessionBackend()
{
    // Dereferences the API table, so the runtime must have loaded before the first call. The
    // static gives all callers the same backend.
    static OrtSessionBackend backend(*ortApi());
    return backend;
}

} // namespace torvalune::studio
