# rilo_embed(<target> <symbol> <dir> [DEPENDS <file>...]): compiles every file
# under <dir> into a static library <target> that defines
# `rilo::embedfs::Tree <symbol>()`. A <dir> that a build step writes names
# that step's outputs as DEPENDS; otherwise the files found in <dir> when
# configuring are the dependencies.
# A cross build runs a generator built for the build machine: RILO_EMBEDGEN.
set(RILO_EMBEDGEN_SOURCE ${CMAKE_CURRENT_LIST_DIR}/embedgen.cpp)
set(RILO_EMBEDGEN "" CACHE FILEPATH "rilo_embedgen built for this machine (cross builds)")
function(rilo_embed target symbol dir)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "" "DEPENDS")
  if(NOT TARGET rilo_embedgen AND RILO_EMBEDGEN)
    add_executable(rilo_embedgen IMPORTED GLOBAL)
    set_target_properties(rilo_embedgen PROPERTIES IMPORTED_LOCATION ${RILO_EMBEDGEN})
  elseif(NOT TARGET rilo_embedgen)
    add_executable(rilo_embedgen ${RILO_EMBEDGEN_SOURCE})
    set_target_properties(rilo_embedgen PROPERTIES CXX_STANDARD 23)
  endif()
  if(arg_DEPENDS)
    set(files ${arg_DEPENDS})
  else()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}_embed.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND rilo_embedgen ${out} ${symbol} ${dir}
    DEPENDS rilo_embedgen ${files}
    COMMENT "Embedding ${dir}")
  add_library(${target} STATIC ${out})
  target_link_libraries(${target} PUBLIC rilo_embedfs)
endfunction()
