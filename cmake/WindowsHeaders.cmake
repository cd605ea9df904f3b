# Header-only libraries for the Windows build, taken from Debian's /usr/include without putting
# /usr/include itself on the include path (Linux's C library headers would shadow mingw's): a
# folder of the build tree holds links to those libraries alone and is a system include.
set(CVZ_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/windows-headers)
file(MAKE_DIRECTORY ${CVZ_WINDOWS_HEADERS})
foreach(library boost nlohmann)
  if(NOT IS_DIRECTORY /usr/include/${library})
    message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK /usr/include/${library} ${CVZ_WINDOWS_HEADERS}/${library} SYMBOLIC)
endforeach()

# Windows 10 and later. No min/max macros from <windows.h>, which would break std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Boost 1.74's Asio calls std::exchange without including <utility>, which mingw's headers do not
# bring in on their own.
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CVZ_WINDOWS_HEADERS}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CVZ_WINDOWS_HEADERS}
  INTERFACE_COMPILE_OPTIONS "SHELL:-include utility")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CVZ_WINDOWS_HEADERS}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CVZ_WINDOWS_HEADERS})
