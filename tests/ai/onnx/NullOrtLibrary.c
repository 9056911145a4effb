/* A stand-in for the runtime library: it exports OrtGetApiBase, but its GetApi offers no API
   table for any version, as an older runtime does for a version it does not know. */
#include <onnxruntime_c_api.h>

#include <stddef.h>

static const OrtApi* ORT_API_CALL noApi(uint32_t version)
{
    (void)version;
    return NULL;
}

static const char* ORT_API_CALL versionString(void)
{
    return "0.0.0";
}

static const OrtApiBase apiBase = {noApi, versionString};

const OrtApiBase* ORT_API_CALL OrtGetApiBase(void)
{
    return &apiBase;
}
