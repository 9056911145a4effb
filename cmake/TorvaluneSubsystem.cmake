# The subsystems in build order; each library may depend only on the ones before it. The source,
# test and benchmark folders all follow this one list.
set(TORVALUNE_SUBSYSTEMS platform settings analysis banks engine ai studio plugin)
# src/plugin builds the shared-code library torvalune_plugin with JUCE; src/ui compiles into it.

# torvalune_subsystem(<name> [DEPS <targets>...])
#
# Defines the library torvalune_<name> from every .cpp file in the calling folder and its wings
# (sub-folders). Sources are globbed so that adding a file needs no build-script change. A folder
# without sources yet gives an interface library, so later subsystems can already name it.
function(torvalune_subsystem name)
    cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
    set(target torvalune_${name})
    if(sources)
        add_library(${target} STATIC ${sources})
        # The plug-in module exports only its entry points, so nothing of ours is visible from it.
        set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
        target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(${target} PUBLIC torvalune_options ${ARG_DEPS})
    else()
        add_library(${target} INTERFACE)
        target_include_directories(${target} INTERFACE "${PROJECT_SOURCE_DIR}/src")
        target_link_libraries(${target} INTERFACE torvalune_options ${ARG_DEPS})
    endif()
endfunction()
