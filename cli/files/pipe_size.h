// Pipes at the tool's pace (POSIX systems).
#pragma once

namespace zembrel::cli {

// The size that GrowPipe asks for: several of the tool's writes, so that
// neither end waits on the other for every 64 KiB.
constexpr int kPipeBytes = 1 << 20;

// Grows the pipe at fd (the tool's input or output) to kPipeBytes, or to
// as much as the system lets this user have, where the system can (Linux).
// A pipe that is already as large, or may not grow, is left as it is;
// nothing fails here.
void GrowPipe(int fd);

}  // namespace zembrel::cli
