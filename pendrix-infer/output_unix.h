// Standard output settings for a stream of long lines.
#pragma once

namespace px::infer {

/// When fd is a pipe, asks for a pipe buffer that holds a whole long line (1 MiB), so that writing
/// one line does not wait for the reader to drain most of it first. Best effort: a refusal, or a
/// descriptor that is no pipe, leaves everything as it was.
void widenOutputPipe(int fd);

}  // namespace px::infer
