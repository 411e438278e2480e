#pragma once

#include <cstdint>

// Guarded slots for SecureByteArray, reused per size class. A size class is
// the number of data pages of a slot. Slots are cut from chunks mapped once:
//
//   | guard | data pages | guard | data pages | guard | ... | guard |
//
// so every data area sits between two guard pages that are never accessible.
// A chunk is hidden from forked children and from core dumps, and the data
// pages of each slot are locked when the chunk is mapped. A free slot is zero
// and inaccessible; whoever releases one must have wiped it and closed it.
// Chunks stay mapped for the life of the process. Thread-safe.
class SecureSlotPool {
public:
    // Slots per chunk for a class of dataPages pages.
    static uint64_t slotsPerChunk(uint64_t dataPages);

    // The first data page of a zero, inaccessible slot of dataPages pages;
    // null when no memory could be mapped (the failure is logged).
    static uint8_t* acquire(uint64_t dataPages);

    // Takes back a slot of acquire(dataPages), already wiped and inaccessible.
    static void release(uint8_t* slot, uint64_t dataPages);
};
