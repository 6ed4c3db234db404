#pragma once
// The allocator set-up a program does once, at the very start of main, before other threads exist.

namespace tavrel::base {

// With mimalloc linked in: reserves the address space of an arena the allocator serves its
// segments from. Without an arena, mimalloc hands a segment back to the system as soon as its last
// block is freed, so a large short-lived result (a listing of every contact: tens of megabytes of
// rows) faults every page in afresh on each call; from the arena the same pages are used again.
// The reservation is address space only: pages count against memory once touched. Without
// mimalloc (the sanitizer builds) there is nothing to set up.
void tune_process_allocator();

}  // namespace tavrel::base
