// Default file seam: whole-file reads and created files through the C library's stdio.
#include <cerrno>
#include <cstring>

#include "client/plans/plan_files.h"

namespace kovenet::plans {

static std::string NativePath(const char* path)
{
    std::string p(path);
#if !defined(_WIN32)
    // Off Windows, every backslash becomes '/', so folder texts joined by JoinPath open unchanged.
    for (char& c : p)
        if (c == '\\')
            c = '/';
#endif
    return p;
}

static void FillError(FileError* err, int code)
{
    if (!err)
        return;
    err->code = static_cast<uint32_t>(code);
    std::snprintf(err->text.data(), err->text.size(), "%s", std::strerror(code));
}

static FileRead StdioRead(void* /*ctx*/, const char* path, size_t maxBytes, std::string* out)
{
    out->clear();
    // "rb": no newline translation on Windows, the plan texts carry their own CR LF.
    std::FILE* f = std::fopen(NativePath(path).c_str(), "rb");
    if (!f)
        return FileRead::Missing;
    FileRead result = FileRead::Ok;
    long size = -1;
    // The size comes from seeking to the end. A failed seek or ftell gives Failed with out empty.
    if (std::fseek(f, 0, SEEK_END) == 0)
        size = std::ftell(f);
    if (size < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        std::fclose(f);
        return FileRead::Failed;
    }
    size_t want = static_cast<size_t>(size);
    // A longer file is read only up to maxBytes and reported as TooBig.
    if (want > maxBytes) {
        want = maxBytes;
        result = FileRead::TooBig;
    }
    out->resize(want);
    // An empty file skips fread, since &(*out)[0] needs at least one byte.
    size_t got = want ? std::fread(&(*out)[0], 1, want, f) : 0;
    std::fclose(f);
    // A short read clears out and gives Failed, even where TooBig was set.
    if (got != want) {
        out->clear();
        return FileRead::Failed;
    }
    return result;
}

static int32_t StdioCreate(void* ctx, const char* path, FileError* err)
{
    auto* st = static_cast<StdioFiles*>(ctx);
    // At most eight files can be open at once. When every slot is taken, create fails with EMFILE.
    for (size_t i = 0; i < st->open.size(); ++i) {
        if (st->open[i])
            continue;
        // errno is reset so that a stale value is not reported. ENOENT stands in when fopen sets
        // no errno.
        errno = 0;
        std::FILE* f = std::fopen(NativePath(path).c_str(), "wb");
        if (!f) {
            FillError(err, errno ? errno : ENOENT);
            return -1;
        }
        st->open[i] = f;
        return static_cast<int32_t>(i);
    }
    FillError(err, EMFILE);
    return -1;
}

static std::FILE* Handle(StdioFiles* st, int32_t h)
{
    // Out-of-range handles and closed slots both give nullptr, which write reports as EBADF and
    // close ignores.
    if (h < 0 || static_cast<size_t>(h) >= st->open.size())
        return nullptr;
    return st->open[static_cast<size_t>(h)];
}

static size_t StdioWrite(void* ctx, int32_t handle, const char* data, size_t size, FileError* err)
{
    std::FILE* f = Handle(static_cast<StdioFiles*>(ctx), handle);
    if (!f) {
        FillError(err, EBADF);
        return 0;
    }
    errno = 0;
    size_t n = size ? std::fwrite(data, 1, size, f) : 0;
    // Each write is flushed, so an error in storing the bytes shows up at this call and not only
    // at close.
    if (n == size && size && std::fflush(f) != 0)
        n = 0;  // the bytes never reached the file
    if (n != size)
        FillError(err, errno ? errno : EIO);
    return n;
}

static void StdioClose(void* ctx, int32_t handle)
{
    auto* st = static_cast<StdioFiles*>(ctx);
    std::FILE* f = Handle(st, handle);
    if (!f)
        return;
    std::fclose(f);
    // The slot is cleared so that StdioCreate can reuse it.
    st->open[static_cast<size_t>(handle)] = nullptr;
}

PlanFiles StdioPlanFiles(StdioFiles* state)
{
    PlanFiles f;
    f.ctx = state;
    f.read = StdioRead;
    f.create = StdioCreate;
    f.write = StdioWrite;
    f.close = StdioClose;
    return f;
}

}  // namespace kovenet::plans
