# Round-trip fuzzer of the JSON reader and writer.
px_add_fuzzer(json_fuzzer json_fuzzer.cc px_common)
