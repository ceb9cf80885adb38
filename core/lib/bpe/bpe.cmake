# The o200k_base tokenizer block: nimbrel_bpe.
#
# The rank file data/o200k_base.tiktoken is checked against its published SHA-256, packed by the
# host tool nimbrel_bpe_pack into a ready-to-use rank image (hash table and token bytes), and linked
# into the library with an assembler .incbin, so the tokenizer reads nothing from disk at run time
# and needs no parsing when it is built.

set(NIMBREL_BPE_RANKS ${PROJECT_SOURCE_DIR}/data/o200k_base.tiktoken)
set(NIMBREL_BPE_RANKS_SHA256 446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d)
if(NOT EXISTS ${NIMBREL_BPE_RANKS})
  message(FATAL_ERROR "missing rank file ${NIMBREL_BPE_RANKS}")
endif()
file(SHA256 ${NIMBREL_BPE_RANKS} nimbrel_bpe_ranks_sha)
if(NOT nimbrel_bpe_ranks_sha STREQUAL NIMBREL_BPE_RANKS_SHA256)
  message(FATAL_ERROR "${NIMBREL_BPE_RANKS} has SHA-256 ${nimbrel_bpe_ranks_sha}, "
                      "expected ${NIMBREL_BPE_RANKS_SHA256}")
endif()
# Re-run this check whenever the rank file changes.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${NIMBREL_BPE_RANKS})

set(nimbrel_bpe_dir ${CMAKE_CURRENT_SOURCE_DIR}/lib/bpe)
set(nimbrel_bpe_gen ${CMAKE_CURRENT_BINARY_DIR}/bpe_generated)
set(NIMBREL_BPE_IMAGE ${nimbrel_bpe_gen}/o200k_base.bin)

add_executable(nimbrel_bpe_pack ${nimbrel_bpe_dir}/tool/pack_ranks.cpp)
target_include_directories(nimbrel_bpe_pack PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lib)

add_custom_command(
  OUTPUT ${NIMBREL_BPE_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${nimbrel_bpe_gen}
  COMMAND nimbrel_bpe_pack ${NIMBREL_BPE_RANKS} ${NIMBREL_BPE_IMAGE}
  DEPENDS nimbrel_bpe_pack ${NIMBREL_BPE_RANKS}
  COMMENT "Packing o200k_base ranks"
  VERBATIM)
configure_file(${nimbrel_bpe_dir}/o200k_image.S.in ${nimbrel_bpe_gen}/o200k_image.S @ONLY)
set_source_files_properties(${nimbrel_bpe_gen}/o200k_image.S PROPERTIES
  OBJECT_DEPENDS ${NIMBREL_BPE_IMAGE})

file(GLOB nimbrel_bpe_srcs CONFIGURE_DEPENDS ${nimbrel_bpe_dir}/*.cpp)
add_library(nimbrel_bpe STATIC ${nimbrel_bpe_srcs} ${nimbrel_bpe_gen}/o200k_image.S ${NIMBREL_BPE_IMAGE})
target_include_directories(nimbrel_bpe PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/lib)
target_link_libraries(nimbrel_bpe PUBLIC nimbrel_utf8)
