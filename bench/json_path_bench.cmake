# Baselines for the JSON reader benchmark: nlohmann::json always, simdjson
# when its package is installed.
target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
if(TARGET PkgConfig::SIMDJSON)
  target_link_libraries(${name} PRIVATE PkgConfig::SIMDJSON)
  target_compile_definitions(${name} PRIVATE QUORLANT_HAVE_SIMDJSON=1)
endif()
