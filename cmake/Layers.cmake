# The include layers. Each library links only the layers below it, so that an
# include across the layers fails to build:
#
#   programs        programs/   (a program = core + platform + one driver)
#   program core    src/ and include/comdata.h          -> term_core_api
#   platform        platform/*.h                        -> platform_api
#   driver          d2xx/d2xx.h                         -> driver_api
#   EEPROM facts    ft232r/ (over driver_api)           -> ft232r_eeprom
#
# The driver backends and the simulated instrument see driver_api and the
# EEPROM facts alone; the platform services see platform_api alone; the core
# sees both.

# The driver interface lives in a folder that holds d2xx.h and nothing else,
# so that a layer that sees it sees no other header.
add_library(driver_api INTERFACE)
target_include_directories(driver_api INTERFACE ${PROJECT_SOURCE_DIR}/d2xx)

add_library(platform_api INTERFACE)
target_include_directories(platform_api INTERFACE ${PROJECT_SOURCE_DIR}/platform)

# The project's version for every program that prints one (version.h).
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in ${PROJECT_BINARY_DIR}/layers/version/version.h)
add_library(project_version INTERFACE)
target_include_directories(project_version INTERFACE ${PROJECT_BINARY_DIR}/layers/version)
