// A full or failing disk for this test program: the C library's file
// operations that the run-time library uses (open, pwrite, ftruncate,
// fdatasync, rename, unlink) are counted while armed, and the chosen one
// fails with the chosen errno, as a full disk (ENOSPC) or a failing one
// (EIO) would make it. Disarmed, every call goes straight to the C library.
#pragma once

namespace file_faults {

// Counts operations from now on (only those named `only` when it is given)
// and fails the `failAt`-th one (1-based) with `error`; 0 fails none.
void Arm(int failAt, int error, const char* only = nullptr);
// Stops counting; the number of operations counted since Arm.
int Disarm();
// True when the armed run reached its `failAt`-th operation and failed it.
bool Failed();

}  // namespace file_faults
