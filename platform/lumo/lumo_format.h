// On-disk layout of a lumo: one file "lumo.ring" inside the lumo's directory.
//
//   [ header, one page ][ index: slots x IndexEntry ][ data ring: capacity bytes ]
//
// The data ring holds records (RecordHead, source name, source program, packet bytes),
// each starting on an 8-byte boundary and never crossing the end of the ring (a record
// that would is placed at the start instead). Positions of records are logical: they
// only grow, and the byte offset in the ring is the position modulo the capacity.
//
// The index keeps one entry per packet id, in slot id % slots. The header holds the
// commit state: the next id to assign and the oldest id still present. Every writer
// works under one exclusive lock that a writer killed at any instant releases: in format
// version 2 a robust process-shared mutex inside the header (the next writer to lock it
// after its holder died is told so and goes on; a mutex left from an earlier boot of the
// machine, told by the boot id stored beside it, is made anew before use), in version 1
// a kernel file lock on the first byte of the file. The next id is the single commit
// point of a put, stored only after the record and its index entry are complete, so a
// record that a dead writer left half-written is never inside the window
// [oldestId, nextId) that readers look at. Each record also carries a CRC-32C over its
// fields and bytes, checked by every reader.
//
// Openers' lock (version 2; no change to the bytes of the file, so rings made before it
// are read and written as they are): every process that has the ring open for writing
// holds an open-file-description read lock on byte kOpenersLockByte of the file for as long
// as it has it open. The writers' mutex is made anew (for a boot id that is not this
// boot's, or by `lumo repair`) only under the write lock on that byte, so never while
// another process may hold or wait for the mutex. The byte is the header's and the lock
// is the kernel's: nothing is written there. Writers of version 1 lock byte 0 only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace lumo {

inline constexpr char kRingFileName[] = "lumo.ring";
inline constexpr char kMagic[8] = {'L', 'U', 'M', 'O', 'R', 'N', 'G', '1'};
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr uint32_t kFileLockFormatVersion = 1;  // writers lock the file with the kernel
inline constexpr std::size_t kBootIdBytes = 40;        // a boot id text and its terminating NUL
inline constexpr std::size_t kWriterMutexBytes = 64;   // room for a pthread_mutex_t
inline constexpr off_t kOpenersLockByte = 1;           // file offset of the openers' lock
inline constexpr uint64_t kHeaderBytes = 4096;
inline constexpr uint32_t kRecordMagic = 0x4C524543;  // "LREC"
inline constexpr uint64_t kRecordAlign = 8;

inline constexpr std::size_t kMaxSrcnameChars = 63;
inline constexpr std::size_t kMaxProgramChars = 63;

// Bounds a lumo's geometry must keep (also when read back from a file).
inline constexpr uint64_t kMinCapacity = 64 * 1024;
inline constexpr uint64_t kMaxCapacity = 1ULL << 40;
inline constexpr uint64_t kMinSlots = 16;
inline constexpr uint64_t kMaxSlots = 1ULL << 26;  // far below 2^31: see the id mapping
// Largest packet a lumo may take: packets carry their byte count as an int, records as 32 bits.
inline constexpr uint64_t kMaxPacketLimit = 1ULL << 30;

struct RingHeader {
    char magic[8];
    uint32_t version;
    uint32_t headerBytes;
    uint64_t capacity;    // bytes of the data ring, a multiple of kRecordAlign
    uint64_t maxPacket;   // largest packet, in bytes
    uint64_t slots;       // index entries
    uint64_t generation;  // random, new for every lumo created
    int64_t baseId;       // id of the first packet ever put
    double created;       // epoch seconds
    uint64_t indexOffset;
    uint64_t dataOffset;
    uint64_t totalBytes;
    char reserved1[48];
    // Commit state, on its own cache line; written only under the writer lock.
    alignas(64) int64_t nextId;
    int64_t oldestId;
    char reserved2[48];
    // Wake-up of waiting readers (a shared futex word and the count of waiters).
    alignas(64) uint32_t wakeSeq;
    uint32_t waiters;
    // Version 2: the writers' mutex and the boot id of the machine's boot that made it.
    alignas(64) char lockBoot[kBootIdBytes];
    alignas(64) unsigned char writerMutex[kWriterMutexBytes];
};
static_assert(sizeof(RingHeader) <= kHeaderBytes);

struct IndexEntry {
    int64_t id;
    uint64_t pos;  // logical position of the record
    double time;
    uint32_t size;  // record bytes, padding included
    uint32_t crc;   // copy of the record's CRC
};
static_assert(sizeof(IndexEntry) == 32);

struct RecordHead {
    uint32_t magic;
    uint32_t crc;  // CRC-32C of everything after this field up to the last packet byte
    int64_t id;
    double time;
    uint32_t nbytes;
    uint8_t srcLen;
    uint8_t progLen;
    uint16_t reserved;
};
static_assert(sizeof(RecordHead) == 32);

// Bytes from the end of the crc field to the end of the head (covered by the CRC).
inline constexpr std::size_t kHeadCrcStart = offsetof(RecordHead, id);

inline constexpr uint64_t alignUp(uint64_t n) { return (n + kRecordAlign - 1) / kRecordAlign * kRecordAlign; }

// Size of a record with these lengths.
inline constexpr uint64_t recordBytes(uint64_t srcLen, uint64_t progLen, uint64_t nbytes) {
    return alignUp(sizeof(RecordHead) + srcLen + progLen + nbytes);
}

// Largest record a lumo with this largest packet can hold.
inline constexpr uint64_t maxRecordBytes(uint64_t maxPacket) {
    return recordBytes(kMaxSrcnameChars, kMaxProgramChars, maxPacket);
}

}  // namespace lumo
