# Tiny ONNX graphs that the inference-runtime tests and benchmarks load: an identity and a
# deliberately slow chain of small kernels, generated into <build>/test-graphs/runtime.
set(QUORBELIX_RUNTIME_TEST_GRAPH_DIR "${PROJECT_BINARY_DIR}/test-graphs/runtime")
set(_runtime_graph_script "${CMAKE_CURRENT_LIST_DIR}/make_runtime_test_graphs.py")
set(_runtime_graphs
    "${QUORBELIX_RUNTIME_TEST_GRAPH_DIR}/identity.onnx"
    "${QUORBELIX_RUNTIME_TEST_GRAPH_DIR}/slow_chain.onnx")
add_custom_command(
    OUTPUT ${_runtime_graphs}
    COMMAND "${QUORBELIX_MODEL_PYTHON}" "${_runtime_graph_script}" "${QUORBELIX_RUNTIME_TEST_GRAPH_DIR}"
    DEPENDS "${_runtime_graph_script}"
    COMMENT "Generating the inference-runtime test graphs"
    VERBATIM)
add_custom_target(quorbelix_runtime_test_graphs ALL DEPENDS ${_runtime_graphs})

# Stand-in fused decoder graphs for the fused decoder runtime's tests, generated into
# <build>/test-graphs/fused.
set(QUORBELIX_FUSED_TEST_GRAPH_DIR "${PROJECT_BINARY_DIR}/test-graphs/fused")
set(_fused_graph_script "${CMAKE_CURRENT_LIST_DIR}/make_fused_decoder_graphs.py")
set(_fused_graphs
    "${QUORBELIX_FUSED_TEST_GRAPH_DIR}/valid/quorbelix_decode_preview256_fp32.onnx"
    "${QUORBELIX_FUSED_TEST_GRAPH_DIR}/valid/quorbelix_decode_economy128_fp32.onnx"
    "${QUORBELIX_FUSED_TEST_GRAPH_DIR}/dynamic/quorbelix_decode_preview256_fp32.onnx"
    "${QUORBELIX_FUSED_TEST_GRAPH_DIR}/nan/quorbelix_decode_preview256_fp32.onnx")
add_custom_command(
    OUTPUT ${_fused_graphs}
    COMMAND "${QUORBELIX_MODEL_PYTHON}" "${_fused_graph_script}" "${QUORBELIX_FUSED_TEST_GRAPH_DIR}"
    DEPENDS "${_fused_graph_script}"
    COMMENT "Generating the fused decoder test graphs"
    VERBATIM)
add_custom_target(quorbelix_fused_test_graphs ALL DEPENDS ${_fused_graphs})
