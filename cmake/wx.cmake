# wxWidgets through wx-config, as two imported targets:
#   wx::base  wxBase and wxNet only;
#   wx::gui   the GTK libraries for app/ and send/;
# and, for the few calls that go to GTK and ATK themselves (the names and
# relations a screen reader reads), GTK's own headers as PkgConfig::GTK3.
find_program(WX_CONFIG wx-config REQUIRED)

function(zepo_wx_target name libs)
  execute_process(COMMAND ${WX_CONFIG} --cxxflags ${libs}
                  OUTPUT_VARIABLE cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${WX_CONFIG} --libs ${libs}
                  OUTPUT_VARIABLE ldflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(cxxflags UNIX_COMMAND "${cxxflags}")
  separate_arguments(ldflags UNIX_COMMAND "${ldflags}")
  set(includes "")
  set(options "")
  foreach(flag IN LISTS cxxflags)
    if(flag MATCHES "^-I(.*)")
      list(APPEND includes "${CMAKE_MATCH_1}")
    else()
      list(APPEND options "${flag}")
    endif()
  endforeach()
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  # System includes keep the library's own warnings out of -Wall -Wextra.
  target_include_directories(${name} SYSTEM INTERFACE ${includes})
  target_compile_options(${name} INTERFACE ${options})
  target_link_libraries(${name} INTERFACE ${ldflags})
endfunction()

zepo_wx_target(wx::base "base,net")
if(ZEPO_GUI)
  zepo_wx_target(wx::gui "core,base,net")
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
endif()

# A library or test of the headless core: wxBase only, and wxUSE_GUI=0 (as
# wxBase itself is built) so that a GUI header included there fails the build.
function(zepo_core target)
  target_link_libraries(${target} PUBLIC wx::base)
  target_compile_definitions(${target} PRIVATE wxUSE_GUI=0)
endfunction()
