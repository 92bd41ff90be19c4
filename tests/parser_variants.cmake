# The parser compiled twice more for the differential tests, into static
# libraries whose exported symbols carry a prefix, so that a test program
# can hold all three side by side:
#   plain: QUILLET_PLAIN_SCANS, no index or memo, every scan as written,
#          and QUILLET_NO_SIMD, byte loops where the library has vector code;
#   eager: QUILLET_EAGER_INDEX, the indexes used from the first scan on.
# quillet_parser_variant(TARGET PREFIX DEFINITIONS BASE-LIBRARY) builds one;
# the buffer, stack and renderer come from BASE-LIBRARY.  The parser's own
# names shared between its files (the namespace of its phases, quillet_parser,
# and the linear-time machinery's namespace and state) take the prefix too, so that each build keeps its own copy.

set(QUILLET_VARIANT_SYMBOLS
  ql_markdown_new ql_markdown_free ql_markdown_render ql_version find_block_tag ql_front_matter
  ql_autolink_issafe qlhtml_is_safe_url ql_autolink__www ql_autolink__email ql_autolink__url
  quillet_linear quillet_parser ql_linear_state quillet_autolink)

function(quillet_parser_variant target prefix definitions base)
  add_library(${target} STATIC
    ${PROJECT_SOURCE_DIR}/src/generic/markdown.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/markdown_document.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/markdown_blocks.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/markdown_spans.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/markdown_links.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/markdown_footnotes.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/markdown_linear.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/autolink.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/address_policy.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/generic)
  foreach(symbol ${QUILLET_VARIANT_SYMBOLS})
    list(APPEND definitions ${symbol}=${prefix}${symbol})
  endforeach()
  target_compile_definitions(${target} PRIVATE ${definitions})
  target_link_libraries(${target} PUBLIC ${base})
endfunction()

# The HTML and URL escapers with byte loops instead of vector code, their
# functions named scalar_..., for the differential tests of the escapers.
function(quillet_scalar_escaper target)
  add_library(${target} STATIC
    ${PROJECT_SOURCE_DIR}/src/generic/html_escape.cpp
    ${PROJECT_SOURCE_DIR}/src/generic/velmora_href_e.cpp)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/generic)
  target_compile_definitions(${target} PRIVATE QUILLET_NO_SIMD velmora_escape_html0=scalar_velmora_escape_html0
    velmora_escape_html=scalar_velmora_escape_html velmora_escape_href=scalar_velmora_escape_href)
  target_link_libraries(${target} PUBLIC quillet)
endfunction()
