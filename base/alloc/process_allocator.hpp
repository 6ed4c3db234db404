#pragma once
// The allocator set-up a program does once, at the very start of main, before other threads exist.

namespace tavrel::base {

// With mimalloc linked in: reserves the address space of an arena the allocator serves its
// segments from. Without an arena, mimalloc hands a segment back to the system as soon as its last
// block is freed, so a large short-lived result (a listing of every contact: tens of megabytes of
// rows) faults every page in afresh on each call; from the arena the same pages are used again.
// The arena is mapped readable and writable at once and mimalloc does not hand its free segments
// back: a page counts against memory once touched and may stay resident for the life of the
// process. So a large, short-lived buffer that must not stay resident (the key derivation's
// 256 MiB) is mapped outside it. Without
// mimalloc (the sanitizer builds) there is nothing to set up.
void tune_process_allocator();

}  // namespace tavrel::base
