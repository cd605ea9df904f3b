# Layers: each folder of a library is a target of its own that may use only the layers it
# names. cvz_layer(<target> IN <library> [DEPENDS <layer targets>] SOURCES <files> [LIBS <external>])
#
# A layer's objects go into its library. A dependency in the same library is linked as a layer
# (its include paths and external libraries come along); one in another library links that
# library. Every layer's folder and dependencies are written to layers.txt in the build folder,
# where the include check (scripts/check-layers, run by every build) holds the code against them.
# Our shared libraries each have a static twin made of the very same objects, "<name>Static". A
# program with the target property CVZ_LINK_STATIC links the twins instead (cvz_link_ours), with
# --as-needed, and so loads only the system libraries its own code calls: the command-line tool
# starts without libcurl, OpenSSL and all they load. cvz_shared_library(<name>)
function(cvz_shared_library name)
  add_library(${name} SHARED)
  add_library(${name}Static STATIC)
  foreach(library ${name} ${name}Static)
    target_include_directories(${library} PUBLIC ${PROJECT_SOURCE_DIR})
  endforeach()
endfunction()

# Links our libraries to a target: each as its static twin where the program being linked sets
# CVZ_LINK_STATIC, as the shared library everywhere else (a static library of ours as it is).
# cvz_link_ours(<target> PUBLIC|PRIVATE <libraries>)
function(cvz_link_ours target scope)
  foreach(library IN LISTS ARGN)
    if(TARGET ${library}Static)
      target_link_libraries(${target} ${scope}
        "$<IF:$<BOOL:$<TARGET_PROPERTY:CVZ_LINK_STATIC>>,${library}Static,${library}>")
    else()
      target_link_libraries(${target} ${scope} ${library}) # static already
    endif()
  endforeach()
endfunction()

# A program that loads none of our shared libraries (see cvz_shared_library).
function(cvz_link_static program)
  set_target_properties(${program} PROPERTIES CVZ_LINK_STATIC ON)
  target_link_options(${program} PRIVATE -Wl,--as-needed)
endfunction()

# A source for one platform only is named by its suffix: X_posix.cpp, X_linux.cpp and the Linux
# libraries' siblings (X_curl.cpp, X_openssl.cpp, X_libproxy.cpp, X_systemd.cpp) build on Linux,
# X_win32.cpp on Windows; the rest builds on both. cvz_platform_sources(<out> <files>)
function(cvz_platform_sources out)
  if(WIN32)
    set(otherPlatform "_(posix|linux|curl|openssl|libproxy|systemd)\\.cpp$")
  else()
    set(otherPlatform "_win32\\.cpp$")
  endif()
  list(FILTER ARGN EXCLUDE REGEX "${otherPlatform}")
  set(${out} ${ARGN} PARENT_SCOPE)
endfunction()

# The libraries of a list that this platform has: the Linux-only ones (curl, OpenSSL, jansson,
# minizip, libproxy, systemd) are looked for on Linux alone, so on Windows an imported library
# that was not found is left out. cvz_platform_libraries(<out> <libraries>)
function(cvz_platform_libraries out)
  if(WIN32)
    set(available "")
    foreach(library IN LISTS ARGN)
      if(TARGET ${library} OR NOT library MATCHES "::")
        list(APPEND available ${library})
      endif()
    endforeach()
    set(${out} ${available} PARENT_SCOPE)
  else()
    set(${out} ${ARGN} PARENT_SCOPE)
  endif()
endfunction()

function(cvz_layer target)
  cmake_parse_arguments(L "" "IN" "DEPENDS;SOURCES;LIBS" ${ARGN})
  cvz_platform_sources(L_SOURCES ${L_SOURCES})
  cvz_platform_libraries(L_LIBS ${L_LIBS})
  add_library(${target} OBJECT ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  foreach(dep IN LISTS L_DEPENDS)
    get_property(depLibrary TARGET ${dep} PROPERTY CVZ_LIBRARY)
    if(NOT depLibrary)
      message(FATAL_ERROR "layer ${target}: ${dep} is not a layer declared before it")
    elseif(depLibrary STREQUAL L_IN)
      target_link_libraries(${target} PUBLIC ${dep})
    else()
      cvz_link_ours(${target} PUBLIC ${depLibrary})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  target_link_libraries(${L_IN} PRIVATE ${target})
  if(TARGET ${L_IN}Static)
    target_link_libraries(${L_IN}Static PRIVATE ${target})
  endif()
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES CVZ_LIBRARY ${L_IN} CVZ_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY CVZ_LAYERS ${target})
  set_property(GLOBAL PROPERTY CVZ_LAYER_DEPENDS_${target} "${L_DEPENDS}")
endfunction()

# A folder of programs (a main file, benchmarks, build tools) and the folders its code may include,
# held to them like a layer. cvz_program_folder(<folder> USES <folders>)
function(cvz_program_folder folder)
  cmake_parse_arguments(P "" "" "USES" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY CVZ_PROGRAM_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY CVZ_PROGRAM_USES_${folder} "${P_USES}")
endfunction()

# Writes layers.txt ("folder: allowed folder ..." per layer and program folder) and checks the
# includes at every build.
function(cvz_check_layers)
  get_property(layers GLOBAL PROPERTY CVZ_LAYERS)
  set(text "")
  foreach(layer IN LISTS layers)
    get_target_property(folder ${layer} CVZ_FOLDER)
    get_property(deps GLOBAL PROPERTY CVZ_LAYER_DEPENDS_${layer})
    set(depFolders "")
    foreach(dep IN LISTS deps)
      get_target_property(depFolder ${dep} CVZ_FOLDER)
      list(APPEND depFolders ${depFolder})
    endforeach()
    list(JOIN depFolders " " depText)
    string(APPEND text "${folder}: ${depText}\n")
  endforeach()
  get_property(programFolders GLOBAL PROPERTY CVZ_PROGRAM_FOLDERS)
  foreach(folder IN LISTS programFolders)
    get_property(uses GLOBAL PROPERTY CVZ_PROGRAM_USES_${folder})
    list(JOIN uses " " usesText)
    string(APPEND text "${folder}: ${usesText}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/layers.txt "${text}")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_custom_target(check_layers ALL
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-layers ${PROJECT_SOURCE_DIR}
            ${CMAKE_BINARY_DIR}/layers.txt
    COMMENT "Checking that every include stays within its layer's dependencies")
endfunction()
