// Allocator settings for a process that builds one large line after another.
#pragma once

namespace px::infer {

/// Lets freed blocks of up to tens of MiB stay in the process for the next line instead of going
/// back to the system after every line. Best effort: nothing to report when it does not apply.
void keepLargeBlocksForReuse();

}  // namespace px::infer
