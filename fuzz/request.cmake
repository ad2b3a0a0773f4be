# The request decoder of pendrix-infer, with the shipped model unit to complete the link.
px_add_fuzzer(request_fuzzer request_fuzzer.cc px_infer_core px_common)
target_sources(request_fuzzer PRIVATE ${CMAKE_SOURCE_DIR}/pendrix-infer/system_model_unix.cc)
