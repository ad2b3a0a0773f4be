# PX_LLVM_BIN: the folder of Debian's LLVM tools (llvm-lipo, llvm-strip, ...), which Debian puts on
# PATH only with a version suffix; llvm-config knows the folder. Empty when there is no llvm-config.
find_program(PX_LLVM_CONFIG NAMES llvm-config)
set(PX_LLVM_BIN "")
if(PX_LLVM_CONFIG)
  execute_process(COMMAND "${PX_LLVM_CONFIG}" --bindir OUTPUT_VARIABLE PX_LLVM_BIN
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
