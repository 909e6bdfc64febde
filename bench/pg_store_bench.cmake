# The store reads a mirror in the tests' own PostgreSQL server (pg_testing.h),
# whose header builds on GoogleTest.
target_link_libraries(${name} PRIVATE quorlant_postgres GTest::gtest)
