# Runs the real quorlant program: its path is built in, and it is built first.
# The program's test support (scratch directories that report through
# GoogleTest) drives it, so GoogleTest is linked too.
target_link_libraries(${name} PRIVATE quorlant_cmd GTest::gtest)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmd)
target_compile_definitions(${name} PRIVATE QUORLANT_PROGRAM="$<TARGET_FILE:quorlant>")
add_dependencies(${name} quorlant)
