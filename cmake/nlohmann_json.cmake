# nlohmann/json is header-only. Only its own folder is put on the include path: for the
# MinGW build the host's /usr/include must never be searched.
find_path(TARNWICK_NLOHMANN_ROOT nlohmann/json.hpp
  PATHS /usr/include /usr/local/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TARNWICK_NLOHMANN_ROOT)
  message(FATAL_ERROR "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
endif()
set(TARNWICK_NLOHMANN_INCLUDE ${CMAKE_BINARY_DIR}/third_party/nlohmann_json/include)
file(COPY ${TARNWICK_NLOHMANN_ROOT}/nlohmann DESTINATION ${TARNWICK_NLOHMANN_INCLUDE})
add_library(tarnwick_nlohmann_json INTERFACE)
target_include_directories(tarnwick_nlohmann_json SYSTEM INTERFACE ${TARNWICK_NLOHMANN_INCLUDE})
