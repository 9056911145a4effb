// ONNX Runtime keeps a few process-wide allocations of its own, made while the environment is
// created and never freed (the library is never unloaded). Only leaks made under that call are
// excused; a tensor or session the model forgot to release still shows. The runtime is built
// without frame pointers, so the sanitizer must unwind the slow way to see who called it.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:torvalune::studio::OrtSessionBackend::createEnvironment\n";
}
