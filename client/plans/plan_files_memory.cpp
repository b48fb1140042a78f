// In-memory file seam: lets tests and the fuzz target run conversions without touching disk.
#include <cstring>

#include "client/plans/plan_files.h"

namespace kovenet::plans {

// A missing path gives Missing. A file longer than maxBytes yields its first maxBytes bytes
// together with TooBig.
static FileRead MemRead(void* ctx, const char* path, size_t maxBytes, std::string* out)
{
    auto* st = static_cast<MemoryFiles*>(ctx);
    out->clear();
    auto it = st->files.find(path);
    if (it == st->files.end())
        return FileRead::Missing;
    if (it->second.size() > maxBytes) {
        out->assign(it->second, 0, maxBytes);
        return FileRead::TooBig;
    }
    *out = it->second;
    return FileRead::Ok;
}

static void MemError(FileError* err, uint32_t code, const char* text)
{
    if (!err)
        return;
    err->code = code;
    std::snprintf(err->text.data(), err->text.size(), "%s", text);
}

static int32_t MemCreate(void* ctx, const char* path, FileError* err)
{
    auto* st = static_cast<MemoryFiles*>(ctx);
    // A path listed in failCreate fails with code 3 and handle -1, and nothing is stored.
    if (st->failCreate.count(path)) {
        MemError(err, 3, "The system cannot find the path specified.");
        return -1;
    }
    // The lowest free slot is reused, so handles stay small and closed slots are taken again
    // before the vector grows.
    size_t slot = 0;
    while (slot < st->open.size() && st->open[slot].inUse)
        ++slot;
    if (slot == st->open.size())
        st->open.emplace_back();
    st->open[slot].path = path;
    st->open[slot].inUse = true;
    // Creating empties any file already stored under that path, as opening with "wb" does.
    st->files[path].clear();
    return static_cast<int32_t>(slot);
}

static size_t MemWrite(void* ctx, int32_t handle, const char* data, size_t size, FileError* err)
{
    auto* st = static_cast<MemoryFiles*>(ctx);
    if (handle < 0 || static_cast<size_t>(handle) >= st->open.size() ||
        !st->open[static_cast<size_t>(handle)].inUse) {
        MemError(err, 6, "The handle is invalid.");
        return 0;
    }
    // The budget is shared by all handles. When it runs out, the write stores only what is left
    // and reports code 112 with the short count.
    size_t n = size < st->writeBudget ? size : st->writeBudget;
    st->writeBudget -= n;
    st->files[st->open[static_cast<size_t>(handle)].path].append(data, n);
    if (n != size)
        MemError(err, 112, "There is not enough space on the disk.");
    return n;
}

// An unknown handle is ignored. Closing only frees the slot; the stored file text stays in files.
static void MemClose(void* ctx, int32_t handle)
{
    auto* st = static_cast<MemoryFiles*>(ctx);
    if (handle >= 0 && static_cast<size_t>(handle) < st->open.size())
        st->open[static_cast<size_t>(handle)].inUse = false;
}

PlanFiles MemoryPlanFiles(MemoryFiles* state)
{
    PlanFiles f;
    f.ctx = state;
    f.read = MemRead;
    f.create = MemCreate;
    f.write = MemWrite;
    f.close = MemClose;
    return f;
}

}  // namespace kovenet::plans
