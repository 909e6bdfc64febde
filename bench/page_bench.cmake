target_link_libraries(${name} PRIVATE quorlant_server quorlant_db PkgConfig::HTTPLIB)
