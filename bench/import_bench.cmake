target_link_libraries(${name} PRIVATE quorlant_importer quorlant_db)
