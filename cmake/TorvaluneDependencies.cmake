# Locates what the build needs. Everything here is installed by scripts/setup.sh; a missing piece
# stops the configure step with a message that says so.

set(TORVALUNE_SETUP_HINT "Run scripts/setup.sh to install the build dependencies.")

find_package(JUCE 7.0.5 CONFIG QUIET)
if(NOT JUCE_FOUND)
    message(FATAL_ERROR "JUCE 7.0.5 was not found (Debian package juce-modules-source). ${TORVALUNE_SETUP_HINT}")
endif()

find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
    message(FATAL_ERROR "pkg-config was not found. ${TORVALUNE_SETUP_HINT}")
endif()

# The system libraries Debian's JUCE is built against.
pkg_check_modules(TORVALUNE_JUCE_SYSTEM_LIBS QUIET IMPORTED_TARGET
    zlib libpng libjpeg flac vorbis vorbisenc vorbisfile ogg alsa freetype2 fontconfig x11)
if(NOT TORVALUNE_JUCE_SYSTEM_LIBS_FOUND)
    message(FATAL_ERROR "The libraries JUCE links against (zlib, libpng, libjpeg, FLAC, Vorbis, Ogg, ALSA, "
        "FreeType, fontconfig, X11) were not all found. ${TORVALUNE_SETUP_HINT}")
endif()

# ONNX Runtime is loaded at run time; only its headers are needed to build.
if(DEFINED ENV{TORVALUNE_ORT_CACHE})
    set(_torvalune_ort_cache "$ENV{TORVALUNE_ORT_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(_torvalune_ort_cache "$ENV{XDG_CACHE_HOME}/torvalune/onnxruntime-1.29.0")
else()
    set(_torvalune_ort_cache "$ENV{HOME}/.cache/torvalune/onnxruntime-1.29.0")
endif()
find_path(TORVALUNE_ORT_INCLUDE_DIR onnxruntime_c_api.h
    HINTS "${_torvalune_ort_cache}/include" NO_DEFAULT_PATH)
if(NOT TORVALUNE_ORT_INCLUDE_DIR)
    message(FATAL_ERROR "The ONNX Runtime headers were not found in ${_torvalune_ort_cache}/include. "
        "${TORVALUNE_SETUP_HINT}")
endif()
set(TORVALUNE_ORT_LIBRARY_DIR "${_torvalune_ort_cache}/lib" CACHE PATH "Folder holding libonnxruntime.so")
add_library(torvalune_ort_headers INTERFACE)
target_include_directories(torvalune_ort_headers SYSTEM INTERFACE "${TORVALUNE_ORT_INCLUDE_DIR}")
