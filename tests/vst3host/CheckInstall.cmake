# cmake -DBUILD_DIR=<build> -DHOME_DIR=<empty folder> -P CheckInstall.cmake
# Installs the build with HOME pointing at HOME_DIR and checks that the VST3 bundle landed in
# HOME_DIR/.vst3 and the standalone program in the prefix.
file(REMOVE_RECURSE "${HOME_DIR}")
file(MAKE_DIRECTORY "${HOME_DIR}")
set(ENV{HOME} "${HOME_DIR}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${HOME_DIR}/prefix"
    RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
set(module "${HOME_DIR}/.vst3/Vornhale Halvestra.vst3/Contents/x86_64-linux/Vornhale Halvestra.so")
if(NOT EXISTS "${module}")
    message(FATAL_ERROR "no VST3 module at ${module}")
endif()
if(NOT EXISTS "${HOME_DIR}/prefix/bin/Vornhale Halvestra")
    message(FATAL_ERROR "no standalone program in ${HOME_DIR}/prefix/bin")
endif()
message(STATUS "installed ${module}")
