# quorin_add_qt_gtest(NAME n SOURCES ... [LIBS ...] [TSAN] [FILTER f])
# A GoogleTest binary of Qt widgets code: like quorin_add_gtest, with QTest
# linked, moc run, and its tests run on the off-screen platform. The binary
# brings its own main when it needs an application object. The leak check
# passes over the one leak of Qt's off-screen platform itself. FILTER (a
# --gtest_filter) leaves out the tests that the folder registers otherwise.
function(quorin_add_qt_gtest)
  cmake_parse_arguments(T "TSAN" "NAME;FILTER" "SOURCES;LIBS" ${ARGN})
  if(QUORIN_FUZZ)
    return()
  endif()
  set(labels unit)
  if(QUORIN_SANITIZE STREQUAL "thread")
    if(NOT T_TSAN)
      return()
    endif()
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY QUORIN_TSAN_TARGETS ${T_NAME})
  endif()
  find_package(Qt5 5.15 REQUIRED COMPONENTS Test)
  add_executable(${T_NAME} ${T_SOURCES} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/testing/QtLeakCheck.cpp)
  set_target_properties(${T_NAME} PROPERTIES AUTOMOC ON)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} Qt5::Test GTest::gtest GTest::gmock Threads::Threads)
  quorin_warnings(${T_NAME})
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER ${T_FILTER})
  endif()
  gtest_discover_tests(${T_NAME}
    ${filter}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${labels}" TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
