target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/corpus_codex.cpp)
target_link_libraries(${name} PRIVATE quorlant_parser)
