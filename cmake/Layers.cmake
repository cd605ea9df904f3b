# Layers: each folder of a library is a target of its own that may use only the layers it
# names. cvz_layer(<target> IN <library> [DEPENDS <layer targets>] SOURCES <files> [LIBS <external>])
#
# A layer's objects go into its library. A dependency in the same library is linked as a layer
# (its include paths and external libraries come along); one in another library links that
# library. Every layer's folder and dependencies are written to layers.txt in the build folder,
# where the include check (scripts/check-layers, run by every build) holds the code against them.
function(cvz_layer target)
  cmake_parse_arguments(L "" "IN" "DEPENDS;SOURCES;LIBS" ${ARGN})
  add_library(${target} OBJECT ${L_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  foreach(dep IN LISTS L_DEPENDS)
    get_property(depLibrary TARGET ${dep} PROPERTY CVZ_LIBRARY)
    if(NOT depLibrary)
      message(FATAL_ERROR "layer ${target}: ${dep} is not a layer declared before it")
    elseif(depLibrary STREQUAL L_IN)
      target_link_libraries(${target} PUBLIC ${dep})
    else()
      target_link_libraries(${target} PUBLIC ${depLibrary})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${L_LIBS})
  target_link_libraries(${L_IN} PRIVATE ${target})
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
