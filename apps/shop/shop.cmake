# The program's entry: rilo-server, and rilo_shop with its testable pieces.

# The build record, fixed at configure time.
execute_process(
  COMMAND git rev-parse --short HEAD
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
  OUTPUT_VARIABLE RILO_COMMIT
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE rilo_git_result
  ERROR_QUIET)
if(NOT rilo_git_result EQUAL 0)
  set(RILO_COMMIT "")
endif()
string(TIMESTAMP RILO_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/buildinfo.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/buildinfo_generated.cpp @ONLY)

rilo_module(shop
  SOURCES flags.cpp config.cpp log.cpp backup.cpp banner.cpp buildinfo.cpp
  DEPS rilo_errors rilo_json rilo_log rilo_platform rilo_config rilo_money rilo_store rilo_release rilo_mail rilo_tarvo rilo_netinfo
  TESTS flags_test.cpp config_test.cpp log_test.cpp backup_test.cpp banner_test.cpp)

set(rilo_server_libs rilo_shop rilo_hubserver rilo_store rilo_httpd rilo_embedfs
  rilo_console_files rilo_shared_ui_files)
add_executable(rilo-server main.cpp ${CMAKE_CURRENT_BINARY_DIR}/buildinfo_generated.cpp)
target_link_libraries(rilo-server PRIVATE ${rilo_server_libs})
set_target_properties(rilo-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# The same program with the next major version, for the self-update test:
# only its build record differs.
if(RILO_TESTS)
  set(RILO_VERSION_SAVED "${RILO_VERSION}")
  set(RILO_VERSION "${RILO_NEXT_VERSION}")
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/buildinfo.cpp.in
                 ${CMAKE_CURRENT_BINARY_DIR}/buildinfo_next.cpp @ONLY)
  set(RILO_VERSION "${RILO_VERSION_SAVED}")
  add_executable(rilo-server-next main.cpp ${CMAKE_CURRENT_BINARY_DIR}/buildinfo_next.cpp)
  target_link_libraries(rilo-server-next PRIVATE ${rilo_server_libs})
  set_target_properties(rilo-server-next PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
endif()
