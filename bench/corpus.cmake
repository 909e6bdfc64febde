# The transcript corpus: a library for benchmarks (link quorlant_bench_corpus)
# and the quorlant_corpus program that writes a corpus tree to disk.
add_library(quorlant_bench_corpus STATIC ${CMAKE_CURRENT_SOURCE_DIR}/corpus_gen.cpp
                                         ${CMAKE_CURRENT_SOURCE_DIR}/corpus_codex.cpp)
target_include_directories(quorlant_bench_corpus PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(quorlant_bench_corpus PUBLIC quorlant_util)

add_executable(quorlant_corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus_main.cpp)
target_link_libraries(quorlant_corpus PRIVATE quorlant_bench_corpus)
