target_link_libraries(${name} PRIVATE quorlant_parser)
