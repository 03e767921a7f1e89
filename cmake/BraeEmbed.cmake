# brae_embed(<target> SYMBOL <name> FILE <path>): compiles the file's bytes into <target> as
#   extern const std::string_view <name>;   (in namespace brae::embedded)
# The generated source is rebuilt whenever the file changes.

set(BRAE_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")

function(brae_embed target)
  cmake_parse_arguments(E "" "SYMBOL;FILE" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_SYMBOL}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" -DINPUT=${E_FILE} -DOUTPUT=${out} -DSYMBOL=${E_SYMBOL}
            -P "${BRAE_EMBED_SCRIPT}"
    DEPENDS "${E_FILE}" "${BRAE_EMBED_SCRIPT}"
    COMMENT "Embedding ${E_FILE}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
