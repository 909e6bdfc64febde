target_link_libraries(${name} PRIVATE quorlant_sync quorlant_bench_corpus)
