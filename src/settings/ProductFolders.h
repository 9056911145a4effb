#pragma once

#include <string>

namespace torvalune {

// The process-wide product folder name (initially "Halvestra 2") under the maker folder
// "Vornhale", and the process-wide AI-edition setting (initially true: the AI singer voices are
// part of the system).
//
// Threads: setProductFolder is called with the studio voices' load lock held, before the voices
// are loaded; the getters read without a lock. The AI-edition flag is atomic, so the audio
// thread may read it while a worker sets it.

const std::string& productFolderName() noexcept;

// Sets the product folder name and the AI-edition setting. Passing the current name (or the
// process-wide string itself) leaves the name as it is.
void setProductFolder(const std::string& name, bool aiEdition);

// Audio thread safe: an atomic load.
bool aiEditionEnabled() noexcept;

// root + "/Vornhale/" + productFolderName(), joined as text. The roots are the variables
// "LOCALAPPDATA", "APPDATA" and "CommonProgramFiles" read through the platform layer: a set,
// non-empty variable wins, otherwise this platform's mapped folder (an absolute path, never the
// current folder). Nothing is created or looked up on disk.
std::string localProductFolder();
std::string roamingProductFolder();
std::string commonProductFolder();

// Where the ONNX Runtime library is searched: the same as commonProductFolder().
std::string onnxRuntimeFolder();

} // namespace torvalune
