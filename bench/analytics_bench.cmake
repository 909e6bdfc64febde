target_link_libraries(${name} PRIVATE quorlant_db SQLite::SQLite3)
