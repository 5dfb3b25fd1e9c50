# Embedded page tables.
#
#   tovali_add_asset_table(<target> PAGE_DIR <dir> [QUALITY <0-11>])
#
# Builds the static library <target>, which defines tovali::embedded_assets() for every file of
# <dir>. Link it into an executable instead of tovali_assets to serve other pages (test fixtures).
# The table is regenerated when a file of <dir> changes, appears or goes away.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(TOVALI_BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)

set(_tovali_assets_root "${CMAKE_CURRENT_LIST_DIR}/.." CACHE INTERNAL "")
get_filename_component(_tovali_assets_root "${_tovali_assets_root}" ABSOLUTE)

# The run-time side of every table: look-up, decoding, enumeration, page hashes.
add_library(tovali_asset_provider STATIC "${_tovali_assets_root}/src/assets/asset_table.cpp")
target_include_directories(tovali_asset_provider PUBLIC "${_tovali_assets_root}")
target_link_libraries(tovali_asset_provider PUBLIC tovali_shell PRIVATE PkgConfig::TOVALI_BROTLI)

# The build-time side: scanning, compressing, hashing and writing a table (also used by tests and
# benchmarks), and the host tool CMake runs.
add_library(tovali_asset_gen_lib STATIC
  "${_tovali_assets_root}/tools/asset_table/perfect_hash.cpp"
  "${_tovali_assets_root}/tools/asset_table/table_build.cpp"
  "${_tovali_assets_root}/tools/asset_table/table_emit.cpp")
target_include_directories(tovali_asset_gen_lib PUBLIC "${_tovali_assets_root}")
target_link_libraries(tovali_asset_gen_lib PUBLIC tovali_base PkgConfig::TOVALI_BROTLI OpenSSL::Crypto Threads::Threads)

add_executable(tovali_asset_gen "${_tovali_assets_root}/tools/asset_table/main.cpp")
target_link_libraries(tovali_asset_gen PRIVATE tovali_asset_gen_lib)

function(tovali_add_asset_table target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "PAGE_DIR;QUALITY" "")
  if(NOT ARG_PAGE_DIR)
    message(FATAL_ERROR "tovali_add_asset_table(${target}): PAGE_DIR is required")
  endif()
  get_filename_component(page_dir "${ARG_PAGE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT IS_DIRECTORY "${page_dir}")
    message(FATAL_ERROR "tovali_add_asset_table(${target}): no page directory ${page_dir}")
  endif()
  if(NOT DEFINED ARG_QUALITY)
    set(ARG_QUALITY 11)
  endif()

  # CONFIGURE_DEPENDS: a file added or removed re-runs the configure step, and so the generator.
  file(GLOB_RECURSE page_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${page_dir}/*")

  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_table")
  set(out_cpp "${out_dir}/asset_table_data.cpp")
  set(out_bin "${out_dir}/asset_table_data.bin")
  string(MAKE_C_IDENTIFIER "tovali_asset_blob_${target}" blob_symbol)
  # A removed file leaves no newer input behind: the list itself is an input, rewritten only when it
  # changes.
  string(REPLACE ";" "\n" page_list "${page_files}")
  file(CONFIGURE OUTPUT "${out_dir}/page_files.txt" CONTENT "${page_list}\n" @ONLY)
  add_custom_command(
    OUTPUT "${out_cpp}" "${out_bin}"
    COMMAND tovali_asset_gen --page-dir "${page_dir}" --out-cpp "${out_cpp}" --out-bin "${out_bin}"
            --symbol "${blob_symbol}" --quality "${ARG_QUALITY}" --cache-dir "${out_dir}/cache"
    DEPENDS tovali_asset_gen "${out_dir}/page_files.txt" ${page_files}
    COMMENT "Embedding ${page_dir} into ${target}"
    VERBATIM)
  # The stored values come in through .incbin; the compiler does not see that dependency.
  set_source_files_properties("${out_cpp}" PROPERTIES OBJECT_DEPENDS "${out_bin}")

  add_library(${target} STATIC "${out_cpp}")
  target_link_libraries(${target} PUBLIC tovali_asset_provider)
endfunction()
