// The module interface between the simulator, Cordix and Kovehub: Linkage, ImportTable, the
// interfaces the loader hands out and Cordix's function table and data block.
//
// Shared by Kovehub and the simulator host stand-in; both sides are built from this header, so
// every field that holds a pointer is pointer-sized (the release DLL is 32-bit, where these are
// the DWORDs of the simulator's own layout; the 64-bit test build widens them).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define KOVE_CALL __cdecl
#else
#define KOVE_CALL
#endif

namespace kovenet::cordix {

constexpr uint32_t kModuleId = 0x521F;
constexpr uint32_t kModuleVersion = 0x800;

// ImportTable identifiers, in the order of the table.
constexpr uint32_t kImportGlobalData = 2;
constexpr uint32_t kImport101 = 0x101;
constexpr uint32_t kImportTranslation = 0xF;  // FS2000 data translation
constexpr uint32_t kImport5044 = 0x5044;
constexpr uint32_t kImport1C = 0x1C;
constexpr uint32_t kImport3 = 3;
constexpr uint32_t kImportCordix = 0x505A;
constexpr uint32_t kImportCore = 1;    // memory service; chains on FS2004
constexpr uint32_t kImportChains = 4;  // chains on FS98 to FS2002
constexpr size_t kImportCount = 9;

constexpr int kChainTick = 2;
constexpr int kChainFrame = 19;

constexpr uint32_t kGlobalDataSize = 0x2000;  // offsets below this live in the global area
constexpr uint32_t kDataBlockBase = 0x3000;   // Cordix's data block holds offsets from here
constexpr uint32_t kDataBlockSize = 0x10000;  // room for the words Cordix keeps past 0xFFFF
constexpr uint32_t kUnusableAddress = 0xFFFF0000;  // map results above this are unusable
constexpr uint32_t kResolvedBit = 0x40000000;      // tokens Cordix resolves to memory

// Words of the data block (IPC offsets).
constexpr uint32_t kOffsetSendFlag = 0x3000;
constexpr uint32_t kOffsetKeySendCounter = 0x330F;
constexpr uint32_t kOffsetShutdownWord = 0x3320;
constexpr uint32_t kOffsetServerVersion = 0x3322;
constexpr uint32_t kOffsetServiceFlags = 0x333C;  // bit 0 IP service, bit 1 clients present
constexpr uint32_t kOffsetReadyToFly = 0x3364;
constexpr uint32_t kOffsetLoopCounter = 0x337E;
constexpr uint32_t kBlockLowestClientVersion = 61256;  // byte of the block, not an offset
constexpr uint16_t kServerVersionWord = 0x6995;

extern "C" {

typedef void(KOVE_CALL* ModuleEntry)(void);
typedef void(KOVE_CALL* ChainCallback)(void);
// type -1..6: EXTRA_DATA of that type for clients; otherwise data points to a FileJob.
typedef int(KOVE_CALL* CordixEntry)(int type, void* data, uint32_t length);

// The module's exported Linkage: eight fields, in this order.
struct ModuleLinkage {
    uint32_t moduleId;
    ModuleEntry init;
    ModuleEntry deinit;
    uint32_t flags;
    uint32_t priority;
    uint32_t version;
    void* functionTable;
    CordixEntry cordixEntry;
};

struct ImportEntry {
    uint32_t id;
    void* pointer;  // filled by the loader; null when the interface is absent
};

// Interface 1.
struct SimCore {
    void*(KOVE_CALL* alloc)(uint32_t size);
    void(KOVE_CALL* release)(void* memory);
    int(KOVE_CALL* registerChain)(int chain, ChainCallback callback);
    int(KOVE_CALL* unregisterChain)(int chain, ChainCallback callback);
};

// Interface 4.
struct SimChains {
    int(KOVE_CALL* registerChain)(int chain, ChainCallback callback);
    int(KOVE_CALL* unregisterChain)(int chain, ChainCallback callback);
};

// Cordix's function table (interface 0x505A).
struct CordixTable {
    uint32_t size;      // sizeof(CordixTable) as the provider built it
    uint32_t version;   // 344 = 3.44
    uint32_t version2;  // taken when version is 0
    // Address token for offset; *count in: bytes wanted, out: contiguous bytes (0 ends).
    uint32_t(KOVE_CALL* mapOffset)(uint32_t offset, uint32_t* count);
    // Memory of size readable bytes at token, or null.
    const uint8_t*(KOVE_CALL* resolve)(uint32_t token, uint32_t size);
    int(KOVE_CALL* writeOffset)(uint32_t offset, uint32_t size, const void* data);
    // Non-zero when words hold the buttons of joysticks 0-15.
    int(KOVE_CALL* buttonStates)(uint32_t* words16, uint32_t* flags16);
    void(KOVE_CALL* clientButtons)(int clientNumber, int clientNumber2, uint32_t words, const void* data);
    uint8_t* dataBlock;  // IPC offset kDataBlockBase + i is dataBlock[i]
    uint32_t dataBlockSize;
    volatile uint32_t* running;  // non-zero while the simulator runs
    // Present when size reaches it. The readable block that holds token, so that a reader of
    // many ranges resolves once per block: the block's first and end tokens (the byte of
    // token t is at the result + (t - first)), or null. Valid until Cordix next runs.
    const uint8_t*(KOVE_CALL* resolveRegion)(uint32_t token, uint32_t* first, uint32_t* end);
};

// Cordix's weather window (class CRDXMAIN, FS2000 on). Its messages: 0x47C (wParam simulator
// word 0x530 x 100; answers a pointer to floats), 0x47D wParam 0 (notice of a client's weather
// read record), 0x47D wParam -1 (fill the outgoing record in place: its size field holds, on
// entry, the most data bytes the record may take), 0x47E (a client's weather write record;
// non-zero when applied).
constexpr char kWeatherWindowClass[] = "CRDXMAIN";
constexpr uint32_t kWeatherWantedWord = 0x4DC;  // simulator word: areas wanted / changed

// Cordix's calls to the Linkage entry for file copy jobs (kind 2 starts, kind 1 asks status).
struct FileJob {
    uint32_t kind;
    uint32_t code;
    uint32_t length;
    void* pointer;
};

}  // extern "C"

}  // namespace kovenet::cordix
